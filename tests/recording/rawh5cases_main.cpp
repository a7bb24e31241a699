// rawh5_cases FOLDER: writes each raw HDF5 case of the shared table as
// FOLDER/<name>/<name>_raw.h5 and prints one line per case:
// "name<TAB>spectra<TAB>at-read (0/1)<TAB>reason" (an empty reason: accepted).
// The Python reader's test reads the same files and must agree.

#include <QDir>
#include <QString>
#include <cstdio>

#include "rawh5hostile.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fputs("usage: rawh5_cases FOLDER\n", stderr);
        return 2;
    }
    for (const RawH5Case& c : rawH5Cases()) {
        const QString folder =
            QDir(QString::fromLocal8Bit(argv[1])).filePath(QLatin1String(c.name));
        if (!QDir().mkpath(folder)) return 1;
        c.make((folder + "/" + c.name + "_raw.h5").toStdString(), folder.toStdString());
        std::printf("%s\t%lld\t%d\t%s\n", c.name, c.spectra, c.atRead ? 1 : 0, c.reason);
    }
    return 0;
}
