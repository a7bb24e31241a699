#pragma once

// Shared by the fuzz targets: a quiet Qt, and a check that stops the run.

#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

// Qt's warnings (one per unusable settings value, for instance) would fill the
// fuzzer's output; they are expected results, not findings.
inline void quietQt() {
    static const bool installed = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return true;
    }();
    (void)installed;
}

// A property every result must have; a violation is a finding like a crash.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)
