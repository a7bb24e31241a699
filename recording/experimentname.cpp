// The check of experiment names apart from the rest of the file sets, so that
// the option parsers (and their fuzz targets) need nothing else.

#include <QString>
#include <algorithm>

#include "fileset.h"

QString experimentPathProblem(const QString& name) {
    for (QChar c : name.trimmed())
        if (c.category() == QChar::Other_Control || c.isNull())
            return QStringLiteral("an experiment name cannot contain control characters");
    return {};
}

QString experimentNameProblem(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return {};
    // First, so that the texts below never carry one.
    const QString controls = experimentPathProblem(trimmed);
    if (!controls.isEmpty()) return controls;
    if (trimmed.contains(QLatin1Char('/')))
        return QStringLiteral("\"%1\" is a path: an experiment name cannot contain \"/\"")
            .arg(trimmed);
    if (std::all_of(trimmed.cbegin(), trimmed.cend(),
                    [](QChar c) { return c == QLatin1Char('.'); }))
        return QStringLiteral("\"%1\" is not a name of files").arg(trimmed);
    return {};
}
