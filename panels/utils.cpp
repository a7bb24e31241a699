#include "utils.h"

#include <QStandardPaths>

QString getStorageLocation() {
    const QStringList locations =
        QStandardPaths::standardLocations(QStandardPaths::AppLocalDataLocation);
    // Without a known data location the recordings go to the working directory
    // rather than below the file system's root.
    return locations.isEmpty() ? QStringLiteral(".") : locations.first();
}
