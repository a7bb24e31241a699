#pragma once

// An interval of two doubles and the one linear map that every scaling step uses.
// No invariant ties min to max; an interval with max == min makes scale() divide
// 0 by 0 and return NaN.
struct ScaleInfo {
    double min;
    double max;

    ScaleInfo() : min(1e9), max(-1e9) {}
    ScaleInfo(double min, double max) : min(min), max(max) {}

    // Maps v linearly from this interval onto `to`, nothing clamped:
    // (to.max - to.min) * ((v - min) / (max - min)) + to.min, in that order.
    double scale(double v, const ScaleInfo& to) const {
        return (to.max - to.min) * ((v - min) / (max - min)) + to.min;
    }
};
