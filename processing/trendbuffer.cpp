#include "trendbuffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool validLevels(const QVector<TrendBuffer::Level>& levels) {
    if (levels.isEmpty() || levels.first().bucketSeconds != 0.0) return false;
    double previous = 0.0;
    for (int i = 0; i < levels.size(); ++i) {
        if (levels[i].capacity < 1) return false;
        if (i > 0 && !(levels[i].bucketSeconds > previous)) return false;
        previous = levels[i].bucketSeconds;
    }
    return true;
}

}  // namespace

QVector<TrendBuffer::Level> TrendBuffer::defaultLevels() {
    // Appended one by one: GCC 12 misreads QVector's initializer-list copy of
    // this struct as an overflow (-Wstringop-overflow).
    static const Level levels[] = {{0.0, 8192}, {0.1, 36000}, {1.0, 90000}, {10.0, 9000}};
    QVector<Level> result;
    for (const Level& level : levels) result.append(level);
    return result;
}

TrendBuffer::TrendBuffer(const QVector<Level>& levels)
    : levelSpec(validLevels(levels) ? levels : defaultLevels()) {
    allocate();
}

void TrendBuffer::setCurves(const QStringList& names, const QStringList& units) {
    curveNames = names;
    curveUnits = units.mid(0, names.size());
    while (curveUnits.size() < curveNames.size()) curveUnits.append(QString());
    allocate();
}

void TrendBuffer::allocate() {
    const int curves = curveNames.size();
    rings.resize(levelSpec.size());
    for (int i = 0; i < levelSpec.size(); ++i) {
        Ring& ring = rings[i];
        ring.bucketSeconds = levelSpec[i].bucketSeconds;
        ring.capacity = levelSpec[i].capacity;
        ring.time.fill(0.0, ring.capacity);
        ring.time.squeeze();
        ring.low.resize(curves);
        ring.high.resize(ring.bucketSeconds > 0 ? curves : 0);
        for (auto& v : ring.low) {
            v.fill(NaN, ring.capacity);
            v.squeeze();
        }
        for (auto& v : ring.high) {
            v.fill(NaN, ring.capacity);
            v.squeeze();
        }
    }
    reset();
}

void TrendBuffer::reset() {
    for (Ring& ring : rings) {
        ring.head = 0;
        ring.count = 0;
        ring.wrapped = false;
        ring.openBucket = 0;
    }
    latestTime = 0;
    sampleCount = 0;
}

double TrendBuffer::firstTime() const {
    double first = latestTime;
    for (const Ring& ring : rings) {
        if (ring.count > 0) first = std::min(first, ring.time[ring.head]);
    }
    return first;
}

void TrendBuffer::append(double timeSeconds, const QVector<double>& values) {
    if (!std::isfinite(timeSeconds)) return;
    if (sampleCount > 0 && timeSeconds < latestTime) timeSeconds = latestTime;
    for (Ring& ring : rings) appendTo(ring, timeSeconds, values);
    latestTime = timeSeconds;
    ++sampleCount;
}

void TrendBuffer::appendTo(Ring& ring, double time, const QVector<double>& values) {
    const int curves = curveNames.size();
    auto valueOf = [&values](int curve) { return curve < values.size() ? values[curve] : NaN; };

    if (ring.bucketSeconds > 0) {
        const auto bucket = static_cast<long long>(std::floor(time / ring.bucketSeconds));
        if (ring.count > 0 && bucket <= ring.openBucket) {
            const int slot = ring.physical(ring.count - 1);
            for (int c = 0; c < curves; ++c) {
                const double v = valueOf(c);
                if (std::isnan(v)) continue;
                double& low = ring.low[c][slot];
                double& high = ring.high[c][slot];
                if (std::isnan(low) || v < low) low = v;
                if (std::isnan(high) || v > high) high = v;
            }
            return;
        }
        ring.openBucket = bucket;
        time = static_cast<double>(bucket) * ring.bucketSeconds;
    }

    int slot;
    if (ring.count < ring.capacity) {
        slot = ring.physical(ring.count);
        ++ring.count;
    } else {
        slot = ring.head;
        ring.head = (ring.head + 1) % ring.capacity;
        ring.wrapped = true;
    }
    ring.time[slot] = time;
    for (int c = 0; c < curves; ++c) {
        const double v = valueOf(c);
        ring.low[c][slot] = v;
        if (ring.bucketSeconds > 0) ring.high[c][slot] = v;
    }
}

double TrendBuffer::Ring::entryEnd(int logical) const {
    return time[physical(logical)] + bucketSeconds;
}

int TrendBuffer::Ring::firstEndingAfter(double t) const {
    // Entries of a full-resolution ring are instants; a bucket reaches t when
    // its end lies after t (an instant at t counts).
    int lo = 0, hi = count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const double end = entryEnd(mid);
        const bool before = bucketSeconds > 0 ? end <= t : end < t;
        if (before) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

const TrendBuffer::Ring& TrendBuffer::chooseRing(double t0, double t1, int pixels) const {
    const double column = (t1 - t0) / pixels;
    auto reaches = [t0](const Ring& ring) { return !ring.wrapped || ring.time[ring.head] <= t0; };
    const Ring* chosen = nullptr;
    for (const Ring& ring : rings) {
        if (ring.bucketSeconds <= column && reaches(ring)) chosen = &ring;
    }
    if (chosen) return *chosen;
    for (const Ring& ring : rings) {
        if (reaches(ring)) return ring;
    }
    chosen = &rings.first();
    for (const Ring& ring : rings) {
        if (ring.count > 0 && ring.time[ring.head] < chosen->time[chosen->head]) chosen = &ring;
    }
    return *chosen;
}

void TrendBuffer::query(double t0, double t1, int pixels, QVector<Series>& out) const {
    const int curves = curveNames.size();
    out.resize(curves);
    for (Series& series : out) {
        series.time.resize(0);
        series.value.resize(0);
    }
    if (sampleCount == 0 || pixels < 1 || !(t1 > t0)) return;

    const Ring& ring = chooseRing(t0, t1, pixels);
    const int first = ring.firstEndingAfter(t0);
    const double perPixel = pixels / (t1 - t0);
    if (columns.size() < pixels) columns.resize(pixels);

    for (int c = 0; c < curves; ++c) {
        std::fill(columns.begin(), columns.begin() + pixels, Column{0, 0, 0, 0, false, false});
        const QVector<double>& lows = ring.low[c];
        const QVector<double>& highs = ring.bucketSeconds > 0 ? ring.high[c] : ring.low[c];
        for (int i = first; i < ring.count; ++i) {
            const int slot = ring.physical(i);
            const double start = ring.time[slot];
            if (start > t1) break;
            const double at = std::clamp(start + ring.bucketSeconds / 2, t0, t1);
            const int col = std::clamp(static_cast<int>((at - t0) * perPixel), 0, pixels - 1);
            Column& column = columns[col];
            column.any = true;
            const double low = lows[slot];
            const double high = highs[slot];
            if (std::isnan(low)) continue;
            if (!column.valid) {
                column = Column{at, low, at, high, true, true};
                continue;
            }
            if (low < column.lowValue) {
                column.lowValue = low;
                column.lowTime = at;
            }
            if (high > column.highValue) {
                column.highValue = high;
                column.highTime = at;
            }
        }

        Series& series = out[c];
        bool gapOpen = false;
        for (int col = 0; col < pixels; ++col) {
            const Column& column = columns[col];
            if (!column.any) continue;
            if (!column.valid) {
                if (!gapOpen) {
                    series.time.append(std::min(t1, t0 + (col + 0.5) / perPixel));
                    series.value.append(NaN);
                    gapOpen = true;
                }
                continue;
            }
            gapOpen = false;
            if (column.lowValue == column.highValue) {
                series.time.append(column.lowTime);
                series.value.append(column.lowValue);
            } else if (column.lowTime <= column.highTime) {
                series.time.append(column.lowTime);
                series.value.append(column.lowValue);
                series.time.append(column.highTime);
                series.value.append(column.highValue);
            } else {
                series.time.append(column.highTime);
                series.value.append(column.highValue);
                series.time.append(column.lowTime);
                series.value.append(column.lowValue);
            }
        }
    }
}

std::size_t TrendBuffer::memoryBytes() const {
    std::size_t bytes = 0;
    for (const Ring& ring : rings) {
        bytes += sizeof(double) * static_cast<std::size_t>(ring.time.capacity());
        for (const auto& v : ring.low)
            bytes += sizeof(double) * static_cast<std::size_t>(v.capacity());
        for (const auto& v : ring.high)
            bytes += sizeof(double) * static_cast<std::size_t>(v.capacity());
    }
    return bytes;
}
