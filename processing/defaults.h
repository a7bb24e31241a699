#pragma once

// Defaults shared by the program's units: the acquisition options start from
// these and fall back to them for absent settings.

constexpr double EXPOSURE_TIME_MS = 10.0;  // default exposure time, ms
constexpr double CYCLE_WAIT_MS = 10.0;     // added to the exposure time to form the cycle, ms
constexpr double EXPOSURE_WAIT_MS = 80.0;  // default sleep between acquisitions, ms
constexpr int BASELINE_ORDER = 7;          // default baseline polynomial order
constexpr int BASELINE_ITERS = 20;         // default baseline iteration limit
constexpr double RANGE_MIN = 1509.0;       // default lower end of the wavelength window, nm
constexpr double RANGE_MAX = 1597.0;       // default upper end of the wavelength window, nm
constexpr double PEAK_RISING = 1.0;        // default rising threshold, multiple of the mean
constexpr double PEAK_FALLING = 0.5;       // default falling threshold, multiple of the mean
constexpr int PEAK_POINTS = 9;             // default number of points of the Gaussian fit window
constexpr int MOV_AVG_SAMPLES = 30;        // window of the reference and smoothing averages
constexpr double SENSOR_THRESHOLD = 5.0;   // default detection threshold in a band, multiple of the noise
constexpr int SENSOR_AVERAGE = 1;          // default number of steps averaged per sensor reading
