// Prints the fingerprints of the processing chain on mock spectra, one line:
//   chain_digits SPECTRA SEED RISING FALLING POINTS
// Built several times, each time whole (the processing library included) for
// another instruction-set level, so that the digits test can compare the
// builds' results.
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include "chaindigits.h"

namespace {
void discard(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SPECTRA SEED RISING FALLING POINTS\n", argv[0]);
        return 2;
    }
    qInstallMessageHandler(discard);
    const ChainDigits d = runChainDigits(
        std::atoi(argv[1]), unsigned(std::strtoul(argv[2], nullptr, 10)),
        std::strtod(argv[3], nullptr), std::strtod(argv[4], nullptr), std::atoi(argv[5]));
    std::printf("%s\n", d.toString().c_str());
    return 0;
}
