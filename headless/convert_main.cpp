// bryth-convert INPUT OUTPUT: a raw-spectra file from text to HDF5 or back.

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "rawconvert.h"

namespace {

const char* const USAGE =
    "Usage: bryth-convert INPUT OUTPUT\n"
    "Converts a raw-spectra file: a text file (<name>_raw) to HDF5, or an HDF5 file\n"
    "(<name>_raw.h5, any name ending in .h5) to text. OUTPUT must not exist.\n"
    "Exit status: 0 done, 1 failed, 2 an HDF5 input refused (the reason is printed).\n";

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.size() == 1 && (arguments[0] == "-h" || arguments[0] == "--help")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (arguments.size() != 2) {
        std::fputs("bryth-convert: needs INPUT and OUTPUT (see --help)\n", stderr);
        return 2;
    }
    QString error;
    bool refused = false;
    const bool ok = arguments[0].endsWith(QLatin1String(".h5"))
                        ? convertH5ToText(arguments[0], arguments[1], error, &refused)
                        : convertTextToH5(arguments[0], arguments[1], error);
    if (!ok) {
        std::fprintf(stderr, "bryth-convert: %s\n", error.toLocal8Bit().constData());
        // A refused HDF5 input (damaged or hostile) is told apart from a
        // failure to convert.
        return refused ? 2 : 1;
    }
    return 0;
}
