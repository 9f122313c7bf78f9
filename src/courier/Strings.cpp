#include "courier/Strings.h"

#include <QFile>
#include <QHash>
#include <QStringList>

// The resources live in a static library: they are registered before the first use. The
// macro declares a function of the global namespace, so it stays outside ours.
static void InitResources() { Q_INIT_RESOURCE(ftpcourier); }

namespace courier {

namespace {

// Identifier, a tab, the text; lines starting with '#' are comments.
QHash<int, QString> ParseStringTable() {
    RegisterCourierResources();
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

// Where each language's entries begin in the table.
int BaseOf(Language language) {
    switch (language) {
        case Language::SimplifiedChinese:
            return 1000;
        case Language::TraditionalChinese:
            return 2000;
        case Language::English:
            break;
    }
    return 3000;
}

}  // namespace

void RegisterCourierResources() { InitResources(); }

QString TextOf(Language language, Str id) {
    static const QHash<int, QString> table = ParseStringTable();
    return table.value(BaseOf(language) + static_cast<int>(id));
}

}  // namespace courier
