#pragma once

#include <QVector>
#include <cstdint>

// Element-wise running mean of peak vectors. Not a sliding window: the count is
// cut to a third (the mean kept) whenever it reaches the window size, so older
// vectors lose weight step by step. A vector of another length restarts it.
class MovingAverage {
public:
    explicit MovingAverage(unsigned maxCount);

    // Adds one vector; returns the average (the same object as getAverage()).
    const QVector<double>& update(const QVector<double>& values);
    // Stays valid for the object's life and reflects later updates and resets.
    const QVector<double>& getAverage() const { return average; }
    void limit();
    void reset();
    // Number of vectors the sum stands for.
    std::uint32_t getCount() const { return count; }

private:
    QVector<double> sum;
    QVector<double> average;
    std::uint32_t maxCount;
    std::uint32_t count = 0;
};
