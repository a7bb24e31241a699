// The settings loader over any settings file: opening it never hands QSettings
// a value it would deserialise, and every value read is one the window could
// show (inside the table's limits, finite).

#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QVariant>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "acquisitionsettings.h"
#include "fuzzsupport.h"
#include "mqttsettings.h"
#include "recordingsettings.h"
#include "sensors.h"
#include "settingsstore.h"
#include "settingstable.h"

namespace {

// What QSettings makes of a value without its binary deserialiser: texts,
// byte arrays and the fixed-size geometry types, and lists of them. Any other
// type means a value reached the deserialiser past openSettings().
bool parsedWithoutDeserialiser(const QVariant& value) {
    switch (value.userType()) {
        case QMetaType::QString:
        case QMetaType::QStringList:
        case QMetaType::QByteArray:
        case QMetaType::QRect:
        case QMetaType::QSize:
        case QMetaType::QPoint:
            return true;
        case QMetaType::QVariantList:
            for (const QVariant& element : value.toList())
                if (!parsedWithoutDeserialiser(element) ||
                    element.userType() == QMetaType::QVariantList)
                    return false;
            return true;
        default:
            return value.isNull();
    }
}

bool inside(double value, const FieldLimits& limits) {
    return std::isfinite(value) && value >= limits.minimum && value <= limits.maximum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    const QByteArray text(reinterpret_cast<const char*>(bytes), static_cast<int>(size));

    QByteArray kept;
    const QStringList dropped = unsafeSettingsLines(text, &kept);
    FUZZ_CHECK(kept.size() <= text.size());
    FUZZ_CHECK(unsafeSettingsLines(kept, nullptr).isEmpty());

    // QSettings keeps a cache by path and file time, so every input gets a
    // file of its own.
    static int counter = 0;
    const QString path =
        QDir::tempPath() +
        QStringLiteral("/bryth-fuzz-settings-%1-%2.conf").arg(getpid()).arg(counter++);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) return 0;
    }
    {
        const std::unique_ptr<QSettings> store = openSettings(path, SettingsUse::Read);
        for (const QString& key : store->allKeys())
            FUZZ_CHECK(parsedWithoutDeserialiser(store->value(key)));
        const AcquisitionSettings acquisition = loadAcquisitionSettings(*store);
        namespace T = SettingsTable;
        FUZZ_CHECK(inside(acquisition.exposureMs, T::EXPOSURE_TIME.limits));
        FUZZ_CHECK(inside(acquisition.sleepMs, T::EXPOSURE_WAIT.limits));
        FUZZ_CHECK(inside(acquisition.chain.baselineOrder, T::BASELINE_ORDER.limits));
        FUZZ_CHECK(inside(acquisition.chain.baselineIterations, T::BASELINE_ITERATIONS.limits));
        FUZZ_CHECK(inside(acquisition.chain.rising, T::PEAK_RISING.limits));
        FUZZ_CHECK(inside(acquisition.chain.falling, T::PEAK_FALLING.limits));
        FUZZ_CHECK(inside(acquisition.chain.points, T::PEAK_POINTS.limits));
        FUZZ_CHECK(inside(acquisition.chain.rangeMin, T::RANGE_MIN.limits));
        FUZZ_CHECK(inside(acquisition.chain.rangeMax, T::RANGE_MAX.limits));
        FUZZ_CHECK(acquisition.chain.rangeMax - acquisition.chain.rangeMin >= MIN_RANGE_WIDTH);

        const RecordingSettings recording = loadRecordingSettings(*store);
        SensorTable table;
        SensorTable::parse(recording.sensorsTable, table);

        const MqttSettings mqtt = loadMqttSettings(*store);
        FUZZ_CHECK(inside(mqtt.qos, T::MQTT_QOS.limits));
        FUZZ_CHECK(inside(mqtt.backlogSeconds, T::MQTT_BACKLOG_SECONDS.limits));
        if (mqtt.enabled()) {
            QString error;
            validateMqttSettings(mqtt, &error);
        }
    }
    QFile::remove(path);
    return 0;
}
