// The sets manifest's reader over any file content: it keeps only sets of
// its own experiment, each once, with times it could read; what it keeps is
// written back and read again to the same sets.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

#include "fileset.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    static QTemporaryDir dir;
    const QString experiment = dir.filePath(QStringLiteral("e"));
    {
        QFile file(experiment + QLatin1String(SETS_MANIFEST_SUFFIX));
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(bytes), qint64(size));
    }
    SetManifest manifest;
    manifest.load(experiment);
    QStringList names;
    for (const FileSetEntry& entry : manifest.sets()) {
        FUZZ_CHECK(isSetName(QStringLiteral("e"), entry.name));
        FUZZ_CHECK(!names.contains(entry.name));
        names.append(entry.name);
    }
    const std::vector<FileSetEntry> read = manifest.sets();
    FUZZ_CHECK(manifest.forget({}));
    SetManifest again;
    again.load(experiment);
    FUZZ_CHECK(again.sets().size() == read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        FUZZ_CHECK(again.sets()[i].name == read[i].name);
        FUZZ_CHECK(again.sets()[i].firstUtcMs == read[i].firstUtcMs);
        FUZZ_CHECK(again.sets()[i].lastUtcMs == read[i].lastUtcMs);
    }
    return 0;
}
