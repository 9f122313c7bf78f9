#pragma once
// How the window's lines fit their width in pixels of a font: the width a text takes, names
// shortened in the middle to share a line, parts wrapped line by line, and the short last
// word of a wrapping line kept with the one before. GUI thread only (font metrics).
#include <QFontMetrics>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace desktop {

// The pixels TEXT takes on one line as a label lays it out (its advance, rounded up).
int WidthOf(const QFontMetrics& metrics, const QString& text);

// FIELDS fitted into WIDTH pixels of METRICS: while COMPOSE(FIELDS) is wider, the fields
// wider than a common cap are shortened to it (each in its MODE), the cap as large as fits,
// so that short names stay whole and long ones share the room.
QString FitFields(const QFontMetrics& metrics, int width, const QStringList& fields,
                  const std::vector<Qt::TextElideMode>& modes,
                  const std::function<QString(const QStringList&)>& compose);

struct FittedParts {
    QString text;            // the parts, with a line end where a line is full
    bool shortened = false;  // a part was shortened to fit
};

// PARTS one after another, GAP between them, while they fit in WIDTH pixels of METRICS,
// else from a new line; a part wider than a whole line is shortened in the middle (at its
// end where LASTATEND and it is the last one).
FittedParts FitParts(const QFontMetrics& metrics, int width, const QStringList& parts,
                     const QString& gap, bool lastAtEnd);

// TEXT with the last space of each line made a no-break space when the word after it is
// short, and the last Chinese characters of each line joined: a wrapped line never ends in
// a lone unit ("s", "MB"), a short word or one or two Chinese characters.
QString KeepShortLastWords(const QString& text);

}  // namespace desktop
