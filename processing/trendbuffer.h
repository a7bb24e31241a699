#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <cstddef>

// The history of a few named curves sampled together at increasing times, in
// memory that does not grow with the length of a run: the most recent samples
// at full resolution in a ring, older ones as minimum, maximum, sum and count
// per time bucket in a few levels of coarser buckets, each level a ring of its
// own. A query returns one entry per pixel column that holds data, with the
// column's extremes (so that no spike disappears) and mean; its cost depends
// on the pixel width and the number of curves, not on the length of the history.
class TrendBuffer {
public:
    struct Level {
        double bucketSeconds;  // bucket width; 0 for the full-resolution ring
        int capacity;          // samples or buckets kept
    };

    // One curve over the columns of a query, parallel to View::time: the
    // smallest, largest and mean value of the curve's samples in each column;
    // NaN in all three where the curve was missing throughout the column (a
    // plot breaks its line there).
    struct Envelope {
        QVector<double> low;
        QVector<double> high;
        QVector<double> mean;
    };

    // What a plot of a window shows: one entry per pixel column that holds
    // samples, in time order. A column's time is the mean position of the
    // samples (or buckets' centres) in it; `samples` counts the samples that
    // went into it, so a column with more than one is drawn as a band.
    struct View {
        QVector<double> time;
        QVector<int> samples;
        QVector<Envelope> curves;  // one per curve, in curve order
        // Whether any column holds more than one sample.
        bool dense() const;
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

    // The window [t0, t1] for a plot `pixels` wide: at most `pixels` columns,
    // every time within [t0, t1]. Column k holds the samples (or buckets, by
    // their centre) at times t with floor((t - t0) / (t1 - t0) * pixels) = k
    // (t1 falls in the last column). The level used is the coarsest whose
    // buckets are no wider than a column and that reaches back to t0; failing
    // that, the finest that reaches back to t0; failing that, the one reaching
    // furthest back. The vectors of `out` are reused.
    void query(double t0, double t1, int pixels, View& out) const;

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
        QVector<int> samples;      // samples in each entry (1 at full resolution)
        // Per curve: values (full resolution), or minimum, maximum, sum and
        // count of the present values per bucket.
        QVector<QVector<double>> low;
        QVector<QVector<double>> high;
        QVector<QVector<double>> sum;
        QVector<QVector<int>> present;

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

    // Scratch of query(), kept to avoid allocating on every redraw: the column
    // of each entry in the window, and per column the sums behind its time.
    mutable QVector<int> entryColumn;
    mutable QVector<double> columnPosition;
    mutable QVector<int> columnEntries;
    mutable QVector<int> columnSamples;
    mutable QVector<int> columnSlot;  // index of the column in the View, or -1
};
