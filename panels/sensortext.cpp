/*
 * Builds two one-line texts from a sensor table: a peak line covering every sensor in table order,
 * and an ambiguity summary that lists only sensors with a positive count.
 */
#include "sensortext.h"

#include <QObject>
#include <QStringList>
#include <algorithm>
#include <cmath>

QString sensorPeakLine(const SensorTable& table, const QVector<double>& values) {
    static const QString missing = QStringLiteral("-");
    QString line;
    const QVector<Sensor>& sensors = table.sensors();
    for (int i = 0; i < sensors.size(); ++i) {
        const Sensor& sensor = sensors[i];
        if (i > 0) line += QLatin1String("  ");
        // A sensor with no entry in `values` gets NaN, so the loop never reads past the end of
        // `values`.
        const double value = i < values.size() ? values[i] : std::nan("");
        const QString shown = formatSensorValue(value, sensor.unit);
        // An empty formatted value is shown as "-", so each sensor keeps the name, value, unit
        // shape.
        line += sensor.name + QLatin1Char(' ') + (shown.isEmpty() ? missing : shown) +
                QLatin1Char(' ') + sensorUnitName(sensor.unit);
    }
    return line;
}

QString sensorAmbiguityText(const SensorTable& table, const QVector<int>& counts) {
    QStringList parts;
    // Only indices present in both the table and `counts` are read, so a `counts` of either length
    // stays in range.
    const int n = std::min(table.size(), counts.size());
    for (int i = 0; i < n; ++i)
        if (counts[i] > 0)
            parts << QStringLiteral("%1 %2").arg(table.sensors()[i].name).arg(counts[i]);
    if (parts.isEmpty()) return QString();
    return QObject::tr("Ambiguous steps this run: %1").arg(parts.join(QStringLiteral(", ")));
}
