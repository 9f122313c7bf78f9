#include "LineFit.h"

#include <QRect>
#include <algorithm>

namespace desktop {

namespace {

// A last word this short stays with the one before.
constexpr int kShortWord = 4;
// Chinese may break between any two characters: the last ones of a line are joined (a
// word joiner between them), so that none is left alone on the last line.
constexpr int kJoinedHan = 3;
constexpr QChar kWordJoiner(0x2060);

}  // namespace

int WidthOf(const QFontMetrics& metrics, const QString& text) {
    const QRect unbounded(0, 0, 1 << 20, 1 << 10);
    return std::max(metrics.horizontalAdvance(text),
                    metrics.boundingRect(unbounded, Qt::AlignLeft | Qt::AlignTop, text).width());
}

QString FitFields(const QFontMetrics& metrics, int width, const QStringList& fields,
                  const std::vector<Qt::TextElideMode>& modes,
                  const std::function<QString(const QStringList&)>& compose) {
    QString line = compose(fields);
    if (WidthOf(metrics, line) <= width) return line;
    int widest = 0;
    for (const QString& field : fields) widest = std::max(widest, WidthOf(metrics, field));
    const auto capped = [&](int cap) {
        QStringList shortened = fields;
        for (qsizetype i = 0; i < fields.size(); ++i) {
            if (WidthOf(metrics, fields[i]) > cap)
                shortened[i] =
                    metrics.elidedText(fields[i], modes[static_cast<std::size_t>(i)], cap);
        }
        return compose(shortened);
    };
    // The largest cap that fits, by bisection; a cap of 0 leaves only the labels.
    int low = 0, high = widest;
    while (low < high) {
        const int cap = (low + high + 1) / 2;
        if (WidthOf(metrics, capped(cap)) <= width) {
            low = cap;
        } else {
            high = cap - 1;
        }
    }
    return capped(low);
}

FittedParts FitParts(const QFontMetrics& metrics, int width, const QStringList& parts,
                     const QString& gap, bool lastAtEnd) {
    FittedParts fitted;
    QString line;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool atEnd = lastAtEnd && i == parts.size() - 1;
        QString part = parts[i];
        // Shortened until it fits, in steps of a pixel past what the elision measures.
        for (int room = width; room > 0 && WidthOf(metrics, part) > width; --room)
            part = metrics.elidedText(parts[i], atEnd ? Qt::ElideRight : Qt::ElideMiddle, room);
        fitted.shortened = fitted.shortened || part != parts[i];
        if (line.isEmpty()) {
            line = part;
        } else if (WidthOf(metrics, line + gap + part) <= width) {
            line += gap + part;
        } else {
            fitted.text += line + u'\n';
            line = part;
        }
    }
    fitted.text += line;
    return fitted;
}

QString KeepShortLastWords(const QString& text) {
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) {
        const auto han = [&](qsizetype i) { return line[i].script() == QChar::Script_Han; };
        qsizetype end = line.size();
        while (end > 0 && line[end - 1].isSpace()) --end;
        for (qsizetype i = end - 1; i > 0 && i > end - kJoinedHan; --i) {
            if (han(i) && han(i - 1)) line.insert(i, kWordJoiner);
        }
        const qsizetype space = line.trimmed().lastIndexOf(u' ');
        if (space <= 0) continue;
        const qsizetype at = line.indexOf(line.trimmed()) + space;
        if (QStringView(line).mid(at + 1).trimmed().toString().remove(kWordJoiner).size() <=
            kShortWord)
            line[at] = QChar(0x00a0);
    }
    return lines.join(u'\n');
}

}  // namespace desktop
