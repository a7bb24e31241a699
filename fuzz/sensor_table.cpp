// The sensor table's parser over any text: it accepts or refuses with a
// reason, an accepted table holds only the numbers the table promises, its
// file text parses back to the same table, and its values format.

#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "sensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<int>(size));
    SensorTable table;
    const QString reason = SensorTable::parse(text, table);
    if (!reason.isEmpty()) {
        FUZZ_CHECK(table.isEmpty());
        return 0;
    }
    for (const Sensor& sensor : table.sensors()) {
        FUZZ_CHECK(std::isfinite(sensor.lowNm) && std::isfinite(sensor.highNm));
        if (sensor.lambda0Nm) {
            FUZZ_CHECK(std::isfinite(*sensor.lambda0Nm) && *sensor.lambda0Nm > 0.0);
            // The largest values a table allows are written in full.
            const QString shown = formatSensorValue(*sensor.lambda0Nm, sensor.unit);
            FUZZ_CHECK(!shown.isEmpty() && shown.size() < 330);
        }
    }
    SensorTable again;
    FUZZ_CHECK(SensorTable::parse(table.toText(), again).isEmpty());
    FUZZ_CHECK(again == table);
    return 0;
}
