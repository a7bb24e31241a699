#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <cstddef>

// The history of a few named curves sampled together at increasing times, in
// memory that does not grow with the length of a run: the most recent samples
// at full resolution in a ring, older ones as minimum and maximum per time
// bucket in a few levels of coarser buckets, each level a ring of its own.
// Queries return no more points than a plot of a given pixel width can show,
// keeping each column's extremes so that no spike disappears.
class TrendBuffer {
public:
    struct Level {
        double bucketSeconds;  // bucket width; 0 for the full-resolution ring
        int capacity;          // samples or buckets kept
    };

    // The points of one curve in a query, in time order. A NaN value marks a
    // stretch where the curve was missing (a plot breaks its line there).
    struct Series {
        QVector<double> time;
        QVector<double> value;
    };

    // The default levels: 8192 samples whole (90 s at an 11 ms period), then
    // buckets of 0.1 s for an hour, of 1 s and of 10 s for a little more than
    // a day each.
    static QVector<Level> defaultLevels();

    // `levels` starts with the full-resolution ring (bucketSeconds 0) followed
    // by coarser and coarser buckets; an invalid list falls back to the default.
    explicit TrendBuffer(const QVector<Level>& levels = defaultLevels());

    // Replaces the curves (units parallel to names; missing units are empty)
    // and forgets all data. Memory for the new curves is reserved here, once.
    void setCurves(const QStringList& names, const QStringList& units);
    // Forgets all data and keeps the curves.
    void reset();

    int curveCount() const { return curveNames.size(); }
    const QStringList& names() const { return curveNames; }
    const QStringList& units() const { return curveUnits; }

    // One sample of every curve at `timeSeconds`; `values` holds one value per
    // curve in curve order, NaN where a curve is missing (absent trailing
    // entries count as missing, extra ones are ignored). A time before the
    // previous sample's is taken as that time, so the history stays ordered.
    void append(double timeSeconds, const QVector<double>& values);

    bool isEmpty() const { return sampleCount == 0; }
    // Time of the first sample still held at any resolution, and of the last
    // sample; 0 when empty.
    double firstTime() const;
    double lastTime() const { return latestTime; }
    // Samples appended since the last reset.
    long long samplesAppended() const { return sampleCount; }

    // The data of the window [t0, t1] for a plot `pixels` wide: per curve at
    // most two points per pixel column, every time within [t0, t1]. Each
    // column holds the smallest and largest value of the samples (or buckets)
    // falling in it. The level used is the coarsest whose buckets are no wider
    // than a column and that reaches back to t0; failing that, the finest that
    // reaches back to t0; failing that, the one reaching furthest back. `out`
    // is resized to the curve count and its vectors are reused.
    void query(double t0, double t1, int pixels, QVector<Series>& out) const;

    // Bytes held for samples and buckets (fixed once the curves are set).
    std::size_t memoryBytes() const;

private:
    struct Ring {
        double bucketSeconds = 0;
        int capacity = 0;
        int head = 0;              // physical index of the oldest entry
        int count = 0;             // entries held
        bool wrapped = false;      // an entry was ever overwritten since the reset
        long long openBucket = 0;  // index (start / width) of the newest bucket
        QVector<double> time;      // sample time, or bucket start
        // Per curve: values (full resolution), or minimum and maximum per bucket.
        QVector<QVector<double>> low;
        QVector<QVector<double>> high;

        int physical(int logical) const { return (head + logical) % capacity; }
        // First logical index whose entry ends after t.
        int firstEndingAfter(double t) const;
        double entryEnd(int logical) const;
    };

    void allocate();
    void appendTo(Ring& ring, double time, const QVector<double>& values);
    const Ring& chooseRing(double t0, double t1, int pixels) const;

    QVector<Level> levelSpec;
    QVector<Ring> rings;
    QStringList curveNames;
    QStringList curveUnits;
    double latestTime = 0;
    long long sampleCount = 0;

    // Scratch of query(), kept to avoid allocating on every redraw.
    struct Column {
        double lowTime, lowValue, highTime, highValue;
        bool any, valid;
    };
    mutable QVector<Column> columns;
};
