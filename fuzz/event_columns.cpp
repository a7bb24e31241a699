// The alarm columns of the sensor table and the events file they lead to.
// The input is a table text, a NUL byte, then steps: per step a byte of time
// (ms to the next step) and one byte per sensor that picks its value (255: no
// value). A table with alarm columns is read as the window and bryth-record
// read it, its alarms are driven through the steps, and every event's line of
// the events file must read back, as a CSV reader takes it, into the event's
// five fields, the sensor's name whole.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alarmtracker.h"
#include "csvfield.h"
#include "fuzzsupport.h"
#include "recordformat.h"
#include "sensors.h"

namespace {

// Values around the limits a table may hold, and beyond them.
double valueFor(uint8_t pick, const Sensor& sensor) {
    const double base = sensor.alarmHigh  ? *sensor.alarmHigh
                        : sensor.alarmLow ? *sensor.alarmLow
                                          : 0.0;
    const double deadband = sensor.deadband ? *sensor.deadband : 1.0;
    return base + (double(pick) - 128.0) / 16.0 * (deadband > 0.0 ? deadband : 1.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    const char* const begin = reinterpret_cast<const char*>(bytes);
    const void* nul = std::memchr(begin, 0, size);
    const size_t tableSize = nul ? size_t(static_cast<const char*>(nul) - begin) : size;
    SensorTable table;
    if (!SensorTable::parse(QString::fromUtf8(begin, int(tableSize)), table).isEmpty()) return 0;
    for (const Sensor& sensor : table.sensors()) {
        for (const auto* limit : {&sensor.alarmLow, &sensor.alarmHigh, &sensor.deadband})
            FUZZ_CHECK(!*limit || std::isfinite(**limit));
    }
    const int sensors = table.size();
    AlarmTracker tracker(table, 0.05);
    qint64 utcMs = 1800000000000;
    size_t at = tableSize + 1;
    while (at < size) {
        utcMs += bytes[at++];
        QVector<double> values;
        for (int s = 0; s < sensors && at < size; ++s, ++at)
            values.append(bytes[at] == 255 ? std::nan("")
                                           : valueFor(bytes[at], table.sensors()[s]));
        for (const AlarmEvent& event : tracker.update(utcMs, values)) {
            const int index = table.indexOf(event.sensor);
            FUZZ_CHECK(index >= 0 && table.sensors()[index].hasAlarm());
            FUZZ_CHECK(event.utcMs == utcMs);
            const QByteArray line = alarmEventLine(event, table.sensors()[index].unit);
            FUZZ_CHECK(line.endsWith('\n') && line.count('\n') == 1 + event.sensor.count('\n'));
            const QStringList fields = splitCsvLine(QString::fromUtf8(line.chopped(1)), false);
            FUZZ_CHECK(fields.size() == 5);
            FUZZ_CHECK(fields[1] == event.sensor);
            FUZZ_CHECK(fields[2] == alarmKindName(event.event));
        }
    }
    return 0;
}
