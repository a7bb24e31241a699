#include "sensortext.h"

#include <cmath>

QString sensorPeakLine(const SensorTable& table, const QVector<double>& values) {
    static const QString missing = QStringLiteral("-");
    QString line;
    const QVector<Sensor>& sensors = table.sensors();
    for (int i = 0; i < sensors.size(); ++i) {
        const Sensor& sensor = sensors[i];
        if (i > 0) line += QLatin1String("  ");
        const double value = i < values.size() ? values[i] : std::nan("");
        const QString shown = formatSensorValue(value, sensor.unit);
        line += sensor.name + QLatin1Char(' ') + (shown.isEmpty() ? missing : shown) +
                QLatin1Char(' ') + sensorUnitName(sensor.unit);
    }
    return line;
}
