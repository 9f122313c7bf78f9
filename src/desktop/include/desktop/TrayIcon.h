#pragma once
// The program's icon in the system tray: one picture per link state, a tip with the state
// and the queue, and a menu (show status, connect now or retry now, open the log folder,
// pause or resume, copy the last error). A double click brings the status window back. GUI
// thread only.
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>
#include <array>
#include <functional>

#include "courier/Status.h"
#include "courier/Strings.h"

class QAction;
class QWidget;

namespace desktop {

// What the menu's entries do; each may be empty.
struct TrayActions {
    std::function<void()> showStatus, connectNow, openLogFolder, copyLastError;
    std::function<void(bool)> pause;  // true: pause
};

// TEXT as a tip shows it as written: Qt renders a tip that looks like markup as rich text
// (server replies reach the tips), so such a text is given as markup of itself.
QString PlainTip(const QString& text);

class TrayIcon {
  public:
    // Shows the icon of LINK with TIP in the tray (recorded but not shown where the desktop
    // has no tray). WINDOW, owned by the caller, must outlive the icon.
    TrayIcon(QWidget& window, const QString& tip, courier::LinkState link,
             const TrayActions& actions);
    ~TrayIcon();  // removes the icon
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void setToolTip(const QString& tip) { icon_.setToolTip(PlainTip(tip)); }
    QString toolTip() const { return icon_.toolTip(); }
    // The picture and the connect entry follow LINK: "Connect now" while not connected,
    // "Retry now" while failing, disabled while connecting or connected.
    void setLink(courier::LinkState link);
    courier::LinkState link() const { return link_; }
    // The pause entry's text follows PAUSED; the entries' texts come from the string table
    // in LANGUAGE.
    void setPaused(bool paused);
    void setLanguage(courier::Language language);
    const QSystemTrayIcon& icon() const { return icon_; }
    QMenu& menu() { return menu_; }

    // The picture for LINK: the program's icon with a badge of the state's colour.
    static QIcon IconFor(courier::LinkState link);

    // True when the desktop has a system tray at all; without one a minimized window is
    // not hidden, or it could never be reached again.
    static bool trayAvailable();

  private:
    void retranslate();

    QSystemTrayIcon icon_;
    QMenu menu_;
    QAction* showAction_ = nullptr;
    QAction* connectAction_ = nullptr;
    QAction* logFolderAction_ = nullptr;
    QAction* pauseAction_ = nullptr;
    QAction* copyErrorAction_ = nullptr;
    courier::LinkState link_;
    // The icons drawn so far, one per link state: the state changes twice per file sent.
    std::array<QIcon, 6> iconCache_;
    bool paused_ = false;
    courier::Language language_ = courier::Language::English;
};

// Hides WINDOW into the tray (the reaction to a real minimize where a tray exists).
void HideToTray(QWidget& window);
// What a double click on the icon does: WINDOW ends up visible, in the normal state and in
// front.
void RestoreFromTray(QWidget& window);

}  // namespace desktop
