#include "courier/Strings.h"

#include <QFile>
#include <QHash>
#include <QStringList>

#include "courier/Locale.h"
#include "store/IniFile.h"

// The resources live in a static library: they are registered before the first use.
static void InitResources() { Q_INIT_RESOURCE(ftpcourier); }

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

}  // namespace

void RegisterCourierResources() { InitResources(); }

QString LoadResString(int id) {
    static const QHash<int, QString> table = ParseStringTable();
    return table.value(id);
}

int32_t ChooseLanguageBase(const std::string& appFolder) {
    const std::string choice = ReadIniString(appFolder + "RECini.ini", "Language", "Auto", "", 100);
    if (choice == "Chinese(Simplified)") return kLanguageChineseSimplified;
    if (choice == "Chinese(Traditional)") return kLanguageChineseTraditional;
    if (choice == "English") return kLanguageEnglish;
    switch (SystemDefaultLCID()) {
        case 1028:  // Taiwan
        case 3076:  // Hong Kong
        case 5124:  // Macao
            return kLanguageChineseTraditional;
        case 2052:  // People's Republic of China
            return kLanguageChineseSimplified;
        default:  // Singapore included
            return kLanguageEnglish;
    }
}
