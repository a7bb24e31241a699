// The runs file's reader over any text, line by line: a line is accepted or
// refused with a reason; an accepted entry holds only what the file promises,
// and the line the recorder would write for it reads back as the same entry
// and the same line.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "runslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    const QByteArray text(reinterpret_cast<const char*>(bytes), static_cast<int>(size));
    for (const QByteArray& line : text.split('\n')) {
        RunEntry entry;
        QString reason;
        if (!parseRunEntryLine(line, entry, reason)) {
            FUZZ_CHECK(!reason.isEmpty());
            continue;
        }
        FUZZ_CHECK(entry.run >= 0 && entry.firstStep >= 0 && entry.startUtcMs >= 0);
        const QByteArray written = runEntryLine(entry);
        FUZZ_CHECK(written.endsWith('\n') && written.count('\n') == 1);
        RunEntry again;
        FUZZ_CHECK(parseRunEntryLine(written, again, reason));
        FUZZ_CHECK(again.run == entry.run && again.firstStep == entry.firstStep &&
                   again.startUtcMs == entry.startUtcMs);
        FUZZ_CHECK(again.program == entry.program && again.version == entry.version &&
                   again.device == entry.device && again.sensors == entry.sensors);
        FUZZ_CHECK(runEntryLine(again) == written);
    }
    return 0;
}
