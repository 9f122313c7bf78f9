// The tray icon as the status window holds it, and the double-click restore.
#include <gtest/gtest.h>

#include <QWidget>
#include <memory>

#include "desktop/StatusWindow.h"
#include "desktop/TrayIcon.h"

namespace {

TEST(TrayIcon, OneIconFromShowToRemove) {
    auto window = std::make_unique<desktop::StatusWindow>();
    window->trayIconChanged(false, "FTP Server");  // nothing added: nothing happens
    EXPECT_EQ(window->trayIcon(), nullptr);

    window->trayIconChanged(true, "FTP Server (A)");
    const desktop::TrayIcon* first = window->trayIcon();
    window->trayIconChanged(true, "FTP Server (B)");  // updates, adds no second

    ASSERT_NE(window->trayIcon(), nullptr);
    EXPECT_EQ(window->trayIcon(), first);
    EXPECT_EQ(window->trayIcon()->toolTip(), "FTP Server (B)");
    EXPECT_FALSE(window->trayIcon()->icon().icon().isNull());
    window->trayIconChanged(false, "FTP Server (B)");
    EXPECT_EQ(window->trayIcon(), nullptr);
    window->trayIconChanged(false, "FTP Server (B)");
    EXPECT_EQ(window->trayIcon(), nullptr);

    // An icon goes with its window.
    window->trayIconChanged(true, "FTP Server (C)");
    window.reset();
}

TEST(TrayIcon, RestoreBringsAHiddenMinimizedWindowBack) {
    QWidget window;
    window.setWindowState(Qt::WindowMinimized);
    window.hide();

    desktop::RestoreFromTray(window);

    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    desktop::RestoreFromTray(window);  // already shown: stays shown and normal
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

}  // namespace
