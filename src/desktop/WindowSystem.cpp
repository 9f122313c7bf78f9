#include "desktop/WindowSystem.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QMessageBox>

#include "store/AppPath.h"

// The resources live in a static library: register them before the first use.
static void InitResources() { Q_INIT_RESOURCE(ftpcourier); }

namespace {

QString gAppPathOverride;

// Identifier, a tab, the text; lines starting with '#' are comments.
QHash<int, QString> ParseStringTable() {
    InitResources();
    QHash<int, QString> table;
    QFile file(QStringLiteral(":/ftpcourier/strings.tsv"));
    if (!file.open(QIODevice::ReadOnly)) return table;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (const QString& line : lines) {
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        const qsizetype tab = line.indexOf(u'\t');
        bool ok = false;
        const int id = line.left(tab).toInt(&ok);
        if (tab > 0 && ok) table.insert(id, line.mid(tab + 1));
    }
    return table;
}

}  // namespace

void DoEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void MsgBox(const QString& text) {
    QMessageBox box;
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

QString LoadResString(int id) {
    static const QHash<int, QString> table = ParseStringTable();
    return table.value(id);
}

QIcon AppIcon() {
    InitResources();
    return QIcon(QStringLiteral(":/ftpcourier/ftpcourier.png"));
}

QString AppPath() {
    if (!gAppPathOverride.isEmpty()) return gAppPathOverride;
    return QString::fromStdString(ExecutableFolder());
}

void SetAppPathForTesting(const QString& folder) { gAppPathOverride = folder; }
