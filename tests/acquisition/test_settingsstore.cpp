// The settings table's readers and the settings store: every stored value is
// either used (clamped into its field) or replaced by its default with exactly
// one warning; a value QSettings would deserialise never reaches it; the store
// is the file the window writes.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <cmath>
#include <string>
#include <vector>

#include "acquisitionsettings.h"
#include "mqttsettings.h"
#include "recordingsettings.h"
#include "settingsstore.h"
#include "settingstable.h"

namespace {

// Collects the warnings given while it lives.
class WarningCollector {
public:
    // Clears the shared list, so warnings collected by an earlier collector never count.
    // qInstallMessageHandler returns the handler it replaces, and the destructor puts that handler
    // back.
    WarningCollector() {
        collected().clear();
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& text) {
                if (type == QtWarningMsg) collected().append(text);
            });
    }
    ~WarningCollector() { qInstallMessageHandler(previous); }
    const QStringList& warnings() const { return collected(); }

private:
    // A function-local static is the only storage a captureless handler can reach; every collector
    // shares it, and each new one clears it.
    static QStringList& collected() {
        static QStringList list;
        return list;
    }
    QtMessageHandler previous = nullptr;
};

// Writes raw bytes, so a test can place INI text that QSettings itself would never write. A failed
// open is reported by EXPECT_TRUE, but the path is still returned.
QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& text) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

// Returns an empty array when the file cannot be opened, so a missing file never equals a
// non-empty expected text.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One number-reader case: the setting, the raw value text, the value expected back, and whether
// exactly one warning must be given.
struct NumberCase {
    const char* name;
    const NumberSetting* setting;
    const char* stored;  // the INI text after "key="; nullptr: absent
    double expected;
    bool warned;
};

// A whole number beyond int range is clamped to the field's maximum of 1000 instead of being
// treated as unreadable. An @ByteArray holding a number reads as that number, while an @Rect gives
// the default with a warning.
const NumberCase NUMBER_CASES[] = {
    {"absent gives the default", &SettingsTable::EXPOSURE_TIME, nullptr, EXPOSURE_TIME_MS, false},
    {"in range", &SettingsTable::EXPOSURE_TIME, "12.5", 12.5, false},
    {"rounded to the field's decimals", &SettingsTable::EXPOSURE_TIME, "12.345", 12.35, false},
    {"above the field clamps", &SettingsTable::EXPOSURE_TIME, "5000", 1000.0, false},
    {"below the field clamps", &SettingsTable::EXPOSURE_WAIT, "-3", 0.0, false},
    {"exponent form", &SettingsTable::EXPOSURE_WAIT, "1e2", 100.0, false},
    {"nan", &SettingsTable::EXPOSURE_TIME, "nan", EXPOSURE_TIME_MS, true},
    {"inf", &SettingsTable::PEAK_RISING, "inf", PEAK_RISING, true},
    {"minus inf", &SettingsTable::PEAK_FALLING, "-inf", PEAK_FALLING, true},
    {"beyond double", &SettingsTable::RANGE_MIN, "1e999", RANGE_MIN, true},
    {"text", &SettingsTable::RANGE_MAX, "high", RANGE_MAX, true},
    {"empty", &SettingsTable::EXPOSURE_TIME, "", EXPOSURE_TIME_MS, true},
    {"a list", &SettingsTable::EXPOSURE_TIME, "1, 5", EXPOSURE_TIME_MS, true},
    {"a stored byte array", &SettingsTable::EXPOSURE_TIME, "@ByteArray(12)", 12.0, false},
    {"a stored rectangle", &SettingsTable::PEAK_RISING, "@Rect(1 2 3 4)", PEAK_RISING, true},
    {"whole number", &SettingsTable::PEAK_POINTS, "11", 11, false},
    {"whole number written as a double", &SettingsTable::BASELINE_ORDER, "4.0", 4, false},
    {"fraction for a whole number", &SettingsTable::PEAK_POINTS, "9.5", PEAK_POINTS, true},
    {"whole number beyond int", &SettingsTable::BASELINE_ITERATIONS, "99999999999999999999", 1000,
     false},
    {"nan for a whole number", &SettingsTable::BASELINE_ITERATIONS, "nan", BASELINE_ITERS, true},
    {"qos above 1 clamps", &SettingsTable::MQTT_QOS, "2", 1, false},
    {"qos text", &SettingsTable::MQTT_QOS, "zero", 1, true},
    {"backlog beyond a day clamps", &SettingsTable::MQTT_BACKLOG_SECONDS, "999999", 86400, false},
};

TEST(SettingsTableReaders, EveryNumberIsClampedOrReplacedByItsDefaultWithOneWarning) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Each case gets its own file, n0.conf, n1.conf and so on, so no case reads another's key, and
    // each warning names a different path.
    int n = 0;
    for (const NumberCase& c : NUMBER_CASES) {
        SCOPED_TRACE(c.name);
        QByteArray text;
        if (c.stored) {
            // A key containing a slash lives in an INI section, so a key "a/b" is written as
            // section [a] with "b=". A key without a slash goes under [General], where QSettings
            // keeps top-level keys.
            const QByteArray key(c.setting->key);
            const int slash = key.indexOf('/');
            text = slash < 0
                       ? "[General]\n" + key + "=" + c.stored + "\n"
                       : "[" + key.left(slash) + "]\n" + key.mid(slash + 1) + "=" + c.stored + "\n";
        }
        const QString path = writeFile(dir, ("n" + std::to_string(n++) + ".conf").c_str(), text);
        QSettings store(path, QSettings::IniFormat);
        // Collection starts after the store is opened, so only warnings given by the read itself
        // are counted.
        WarningCollector collector;
        // A negative decimals count marks a whole-number setting, which goes through
        // readIntegerSetting; its int result is compared as a double.
        const double read = c.setting->limits.decimals < 0 ? readIntegerSetting(store, *c.setting)
                                                           : readNumberSetting(store, *c.setting);
        EXPECT_EQ(read, c.expected);
        // The one warning must name the file, the key and the word "default", so a user can find
        // the value that was replaced.
        if (c.warned) {
            ASSERT_EQ(collector.warnings().size(), 1);
            const QString& warning = collector.warnings().first();
            EXPECT_TRUE(warning.contains(path)) << warning.toStdString();
            EXPECT_TRUE(warning.contains(QLatin1String(c.setting->key))) << warning.toStdString();
            EXPECT_TRUE(warning.contains(QLatin1String("default"))) << warning.toStdString();
        } else {
            EXPECT_TRUE(collector.warnings().isEmpty())
                << collector.warnings().join('\n').toStdString();
        }
    }
}

TEST(SettingsTableReaders, BooleansAndTexts) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = writeFile(dir, "b.conf",
                                   "[General]\nyes=TRUE\nno=0\nmaybe=maybe\nlist=3, 1\n"
                                   "rect=@Rect(1 2 3 4)\nplain=/dev/x\n");
    QSettings store(path, QSettings::IniFormat);
    WarningCollector collector;
    // "TRUE" in capitals reads as true and "0" as false, and an absent key returns the fallback
    // without a warning.
    EXPECT_TRUE(readBoolSetting(store, "yes", false));
    EXPECT_FALSE(readBoolSetting(store, "no", true));
    EXPECT_TRUE(readBoolSetting(store, "absent", true));
    EXPECT_TRUE(collector.warnings().isEmpty());
    // A boolean that cannot be read gives the fallback and exactly one warning.
    EXPECT_FALSE(readBoolSetting(store, "maybe", false));
    EXPECT_EQ(collector.warnings().size(), 1);
    // QSettings reads "3, 1" as a list, and the text reader joins it back with commas and no
    // blanks, giving "3,1".
    EXPECT_EQ(readTextSetting(store, "list", "all"), "3,1");
    EXPECT_EQ(readTextSetting(store, "plain", "x"), "/dev/x");
    // An @Rect is not text, so the fallback is returned and a second warning is given.
    EXPECT_EQ(readTextSetting(store, "rect", "all"), "all");
    EXPECT_EQ(collector.warnings().size(), 2);
}

// Stored objects of every shape that QSettings would run through its binary
// deserialiser: a list claiming 2^31 elements, a list nested 200000 deep, the
// "@" escaped, the object as the second element of a list, a date, an object
// on a line that only a carriage return starts, and one under a key starting
// with "#" (no comment for QSettings).
QByteArray hostileStore() {
    QByteArray deep = "@Variant(";
    for (int i = 0; i < 200000; ++i) deep += "\\0\\0\\0\\t\\0\\0\\0\\0\\x1";
    deep += "\\0\\0\\0\\x2\\0\\0\\0\\0\\x1)";
    // Readable lines such as peakPoints=11, the MQTT url and the quoted sensors text sit between
    // the objects, so the tests can check that dropping an object loses none of its neighbours.
    return "[General]\n"
           "exposureTime=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
           "peakRising=" +
           deep +
           "\n"
           "peakFalling=\"\\x40Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\"\n"
           "selectedFBGs=2, @Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
           "deviceName=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0\\0\\0\\0)\n"
           // A quote left open: QSettings reads on into the next line,
           // where the quote closes and an object follows a comma.
           "openQuote=\"a\n"
           "closedQuote=b\",\\x40Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
           "peakPoints=11\n"
           "#note=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
           "windowGeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\n"
           "sensors=\"name,low_nm,high_nm,unit\\n@Variant,1520,1525,nm\\n\"\n"
           "[mqtt]\n"
           "url=mqtt://127.0.0.1/x\n"
           "qos=@\\x56ariant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n"
           "[hidden]\rbacklogSeconds=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\n";
}

TEST(SettingsStore, StoredObjectsAreLeftOutWithAWarningAndTheRestIsRead) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray text = hostileStore();
    const QString path = writeFile(dir, "hostile.conf", text);
    WarningCollector collector;
    // The warnings are taken before any loader runs, so they come from opening the store alone.
    const std::unique_ptr<QSettings> store = openSettings(path, SettingsUse::Read);
    ASSERT_TRUE(store);
    EXPECT_EQ(settingsFileName(*store), path);
    const QStringList dropped = collector.warnings();
    // Each of the ten dropped keys must be named in exactly one warning, and no other warning may
    // appear, so windowGeometry and the quoted sensors text are kept without a word.
    for (const char* key :
         {"exposureTime", "peakRising", "peakFalling", "selectedFBGs", "deviceName", "mqtt/qos",
          "hidden/backlogSeconds", "#note", "openQuote", "closedQuote"})
        EXPECT_EQ(dropped.filter(QLatin1String(key)).size(), 1) << key << "\n"
                                                                << dropped.join('\n').toStdString();
    EXPECT_EQ(dropped.size(), 10) << dropped.join('\n').toStdString();

    // Each dropped key falls back to its default, while peakPoints, which sits between them, is
    // read.
    const AcquisitionSettings acquisition = loadAcquisitionSettings(*store);
    EXPECT_EQ(acquisition.exposureMs, EXPOSURE_TIME_MS);
    EXPECT_EQ(acquisition.chain.rising, PEAK_RISING);
    EXPECT_EQ(acquisition.chain.falling, PEAK_FALLING);
    EXPECT_EQ(acquisition.chain.fbgSelection, QString::fromLatin1(DEFAULT_SELECTED_FBGS));
    EXPECT_EQ(acquisition.deviceName, QString::fromLatin1(DEFAULT_DEVICE_NAME));
    EXPECT_EQ(acquisition.chain.points, 11) << "the lines around them are read";
    // "@Variant" inside a quoted text is text, not an object.
    EXPECT_TRUE(loadRecordingSettings(*store).sensorsTable.contains("@Variant,1520"));
    const MqttSettings mqtt = loadMqttSettings(*store);
    EXPECT_EQ(mqtt.broker.url, "mqtt://127.0.0.1/x");
    // The stored qos object was dropped, so the default of 1 is returned.
    EXPECT_EQ(mqtt.qos, 1);
    // Opening for reading leaves the file exactly as written, objects included.
    EXPECT_EQ(readAll(path), text) << "reading never changes the file";
}

TEST(SettingsStore, TheWindowsStoreLosesTheStoredObjectsAndIsWrittenAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = writeFile(dir, "window.conf", hostileStore());
    {
        // Opening for reading and writing and then writing a value makes QSettings save the whole
        // file when the store is destroyed at the end of this block.
        const std::unique_ptr<QSettings> store = openSettings(path, SettingsUse::ReadWrite);
        EXPECT_EQ(loadAcquisitionSettings(*store).chain.points, 11);
        store->setValue("peakPoints", 13);
    }
    const QByteArray cleaned = readAll(path);
    // Looks for a byte-escape text found in the stored objects; if it is absent, none of those
    // objects was written back.
    EXPECT_FALSE(cleaned.contains("\\0\\0\\0\\t")) << cleaned.left(400).toStdString();
    QStringList warnings;
    {
        WarningCollector collector;
        // A second open gives no warning at all, so the rewritten file holds nothing that would be
        // dropped, while the written value and the MQTT url are still there.
        const std::unique_ptr<QSettings> store = openSettings(path, SettingsUse::ReadWrite);
        EXPECT_EQ(loadAcquisitionSettings(*store).chain.points, 13);
        EXPECT_EQ(loadMqttSettings(*store).broker.url, "mqtt://127.0.0.1/x");
        warnings = collector.warnings();
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// The programs without a window read the very file the window writes: the
// native format in the user scope under "Veltr" and "BRYTH".
TEST(SettingsStore, IsTheFileTheWindowWrites) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Both formats' user-scope paths are pointed into the temporary home, the INI one into a
    // different subfolder, so the expected path only matches if the store uses the native format.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path() + "/ini");
    EXPECT_EQ(settingsStorePath(), home.path() + "/Veltr/BRYTH.conf");
    {
        // What the window's QSettings(organisation, application) opens.
        QCoreApplication::setOrganizationName(SETTINGS_ORGANISATION);
        // With these application-wide names set, a default-constructed QSettings opens the
        // native-format file in the user scope, as the window's does.
        QCoreApplication::setApplicationName(SETTINGS_APPLICATION);
        // Leaving the block destroys window, which writes peakPoints to disk before openSettings
        // reads the file.
        QSettings window;
        window.setValue("peakPoints", 15);
        EXPECT_EQ(window.fileName(), settingsStorePath());
    }
    // An empty path asks openSettings for the same store the window uses.
    const std::unique_ptr<QSettings> store = openSettings(QString(), SettingsUse::Read);
    EXPECT_EQ(loadAcquisitionSettings(*store).chain.points, 15);
}

}  // namespace
