/*
 * Keeps a fixed-memory, multi-resolution history of several curves. append feeds each sample to
 * every ring: the full-resolution ring stores raw values, and each bucket ring folds samples into
 * a minimum, maximum, sum and present-count per bucket. query picks one ring with chooseRing and
 * reduces its entries inside [t0, t1] to per-pixel-column envelopes. allocate sizes all storage
 * once from levelSpec and the curve count, while reset clears only indices and counters. Samples
 * appended before setCurves keep their times but no curve values.
 */
#include "trendbuffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The first level must have width exactly 0, every capacity must be at least 1, and widths must
// strictly increase. For example, {0,10},{1,5},{1,5} fails on the repeated 1. Capacity of at least
// 1 also keeps physical() from taking a modulo by zero.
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
    // Units beyond the names are dropped and missing ones are padded with empty strings, keeping
    // both lists the same length.
    curveUnits = units.mid(0, names.size());
    while (curveUnits.size() < curveNames.size()) curveUnits.append(QString());
    allocate();
}

void TrendBuffer::allocate() {
    const int curves = curveNames.size();
    rings.resize(levelSpec.size());
    auto fill = [](auto& vector, auto value, int size) {
        vector.fill(value, size);
        // squeeze sets capacity to the requested size, so memoryBytes, which sums capacities,
        // reports exactly what was asked for.
        vector.squeeze();
    };
    for (int i = 0; i < levelSpec.size(); ++i) {
        Ring& ring = rings[i];
        ring.bucketSeconds = levelSpec[i].bucketSeconds;
        ring.capacity = levelSpec[i].capacity;
        const bool buckets = ring.bucketSeconds > 0;
        fill(ring.time, 0.0, ring.capacity);
        fill(ring.samples, 0, ring.capacity);
        ring.low.resize(curves);
        // Only bucket rings get high, sum and present. The full-resolution ring keeps its values
        // in low alone, and appendTo and query test bucketSeconds before touching the others.
        ring.high.resize(buckets ? curves : 0);
        ring.sum.resize(buckets ? curves : 0);
        ring.present.resize(buckets ? curves : 0);
        for (auto& v : ring.low) fill(v, NaN, ring.capacity);
        for (auto& v : ring.high) fill(v, NaN, ring.capacity);
        for (auto& v : ring.sum) fill(v, 0.0, ring.capacity);
        for (auto& v : ring.present) fill(v, 0, ring.capacity);
    }
    // Any history held before the reallocation is forgotten.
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
        // Head is each ring's oldest entry. For a bucket ring, that entry's time is the bucket
        // start, which can lie before the sample itself.
        if (ring.count > 0) first = std::min(first, ring.time[ring.head]);
    }
    return first;
}

void TrendBuffer::append(double timeSeconds, const QVector<double>& values) {
    // Non-finite times are dropped without counting as a sample.
    if (!std::isfinite(timeSeconds)) return;
    // Clamping keeps every ring's times non-decreasing, which the binary search in
    // firstEndingAfter depends on.
    if (sampleCount > 0 && timeSeconds < latestTime) timeSeconds = latestTime;
    for (Ring& ring : rings) appendTo(ring, timeSeconds, values);
    latestTime = timeSeconds;
    ++sampleCount;
}

void TrendBuffer::appendTo(Ring& ring, double time, const QVector<double>& values) {
    const int curves = curveNames.size();
    auto valueOf = [&values](int curve) { return curve < values.size() ? values[curve] : NaN; };

    if (ring.bucketSeconds > 0) {
        // For example, with 0.1 s buckets, t = 12.34 gives bucket 123, which starts at 12.3.
        const auto bucket = static_cast<long long>(std::floor(time / ring.bucketSeconds));
        // A sample in the open bucket merges into the newest entry. Its sample count always grows,
        // but its extremes, sum and present count change only for non-NaN values.
        if (ring.count > 0 && bucket <= ring.openBucket) {
            const int slot = ring.physical(ring.count - 1);
            ++ring.samples[slot];
            for (int c = 0; c < curves; ++c) {
                const double v = valueOf(c);
                if (std::isnan(v)) continue;
                double& low = ring.low[c][slot];
                double& high = ring.high[c][slot];
                if (std::isnan(low) || v < low) low = v;
                if (std::isnan(high) || v > high) high = v;
                ring.sum[c][slot] += v;
                ++ring.present[c][slot];
            }
            return;
        }
        ring.openBucket = bucket;
        // The new entry is stamped with its bucket's start rather than the sample's own time.
        time = static_cast<double>(bucket) * ring.bucketSeconds;
    }

    int slot;
    // Until the ring is full, entries fill in logical order. Once full, the oldest slot at head is
    // overwritten and head advances, so logical index 0 stays the oldest.
    if (ring.count < ring.capacity) {
        slot = ring.physical(ring.count);
        ++ring.count;
    } else {
        slot = ring.head;
        ring.head = (ring.head + 1) % ring.capacity;
        ring.wrapped = true;
    }
    ring.time[slot] = time;
    ring.samples[slot] = 1;
    for (int c = 0; c < curves; ++c) {
        const double v = valueOf(c);
        // A NaN is stored as is in low. In bucket rings, it gives a zero sum and zero present
        // count, so later merges skip it cleanly.
        ring.low[c][slot] = v;
        if (ring.bucketSeconds > 0) {
            ring.high[c][slot] = v;
            const bool present = !std::isnan(v);
            ring.sum[c][slot] = present ? v : 0.0;
            ring.present[c][slot] = present ? 1 : 0;
        }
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
        // For example, a 1 s bucket starting at 5 ends at 6. firstEndingAfter(6) skips it, while a
        // full-resolution instant at 6 is kept.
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
    // Seconds per pixel column. For example, 600 s over 600 pixels gives 1, so a 1 s ring
    // qualifies but a 10 s ring does not.
    const double column = (t1 - t0) / pixels;
    // A ring reaches t0 when it has never overwritten an entry, or when its oldest entry is at or
    // before t0.
    auto reaches = [t0](const Ring& ring) { return !ring.wrapped || ring.time[ring.head] <= t0; };
    const Ring* chosen = nullptr;
    for (const Ring& ring : rings) {
        // Later levels overwrite chosen. Because widths increase, the last match is the coarsest
        // ring that fits.
        if (ring.bucketSeconds <= column && reaches(ring)) chosen = &ring;
    }
    if (chosen) return *chosen;
    for (const Ring& ring : rings) {
        if (reaches(ring)) return ring;
    }
    // No ring reaches t0, so the one whose oldest entry is earliest wins.
    chosen = &rings.first();
    for (const Ring& ring : rings) {
        if (ring.count > 0 && ring.time[ring.head] < chosen->time[chosen->head]) chosen = &ring;
    }
    return *chosen;
}

bool TrendBuffer::View::dense() const {
    return std::any_of(samples.cbegin(), samples.cend(), [](int n) { return n > 1; });
}

void TrendBuffer::query(double t0, double t1, int pixels, View& out) const {
    const int curves = curveNames.size();
    out.time.resize(0);
    out.samples.resize(0);
    out.curves.resize(curves);
    for (Envelope& envelope : out.curves) {
        envelope.low.resize(0);
        envelope.high.resize(0);
        envelope.mean.resize(0);
    }
    // Here out still holds one empty envelope per curve.
    if (sampleCount == 0 || pixels < 1 || !(t1 > t0)) return;

    const Ring& ring = chooseRing(t0, t1, pixels);
    const int first = ring.firstEndingAfter(t0);
    const double perPixel = pixels / (t1 - t0);
    columnPosition.fill(0.0, pixels);
    columnEntries.fill(0, pixels);
    columnSlot.fill(-1, pixels);
    columnSamples.fill(0, pixels);

    // Which column each entry of the window falls in; the columns' times.
    entryColumn.resize(0);
    int last = first;
    for (; last < ring.count; ++last) {
        const int slot = ring.physical(last);
        const double start = ring.time[slot];
        if (start > t1) break;
        // An entry is placed at its centre, clamped into the window so that buckets cut by the
        // edges fall in the first or last column. For example, with t0 = 0, t1 = 10 and 5 pixels,
        // at = 10 gives column 5, clamped to 4.
        const double at = std::clamp(start + ring.bucketSeconds / 2, t0, t1);
        const int col = std::clamp(static_cast<int>((at - t0) * perPixel), 0, pixels - 1);
        entryColumn.append(col);
        columnPosition[col] += at;
        ++columnEntries[col];
        columnSamples[col] += ring.samples[slot];
    }
    for (int col = 0; col < pixels; ++col) {
        if (columnEntries[col] == 0) continue;
        // Only non-empty columns enter the View. columnSlot maps a pixel column to its index in
        // out.time.
        columnSlot[col] = out.time.size();
        out.time.append(columnPosition[col] / columnEntries[col]);
        out.samples.append(columnSamples[col]);
    }
    const int columns = out.time.size();

    QVector<double> sums(columns);
    QVector<int> counts(columns);
    for (int c = 0; c < curves; ++c) {
        Envelope& envelope = out.curves[c];
        envelope.low.fill(NaN, columns);
        envelope.high.fill(NaN, columns);
        // The same sums and counts are reused for each curve.
        sums.fill(0.0);
        counts.fill(0);
        const QVector<double>& lows = ring.low[c];
        const bool buckets = ring.bucketSeconds > 0;
        for (int i = first; i < last; ++i) {
            const int slot = ring.physical(i);
            const double low = lows[slot];
            if (std::isnan(low)) continue;
            const int k = columnSlot[entryColumn[i - first]];
            // A full-resolution value serves as its own low and high.
            const double high = buckets ? ring.high[c][slot] : low;
            double& columnLow = envelope.low[k];
            double& columnHigh = envelope.high[k];
            if (std::isnan(columnLow) || low < columnLow) columnLow = low;
            if (std::isnan(columnHigh) || high > columnHigh) columnHigh = high;
            sums[k] += buckets ? ring.sum[c][slot] : low;
            counts[k] += buckets ? ring.present[c][slot] : 1;
        }
        envelope.mean.resize(columns);
        // The mean is taken over present values only. For example, a bucket of 3 samples with one
        // NaN adds its sum of 2 values and a count of 2.
        for (int k = 0; k < columns; ++k) envelope.mean[k] = counts[k] ? sums[k] / counts[k] : NaN;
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
        for (const auto& v : ring.sum)
            bytes += sizeof(double) * static_cast<std::size_t>(v.capacity());
        for (const auto& v : ring.present)
            bytes += sizeof(int) * static_cast<std::size_t>(v.capacity());
        bytes += sizeof(int) * static_cast<std::size_t>(ring.samples.capacity());
    }
    return bytes;
}
