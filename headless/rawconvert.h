#pragma once

#include <QString>

// Conversion of raw-spectra files between the text format ("<name>_raw") and
// HDF5 ("<name>_raw.h5"). Text -> HDF5 -> text gives the text file back byte
// for byte for every file the recorder wrote (whole picometres, whole counts
// within the detector's range).

// Writes `output` (which must not exist) in HDF5 from the text file `input`.
// time_ms comes from the peaks file beside the input ("<name>_peaks") when it
// has one line per spectrum, else it is the spectrum's index; with a runs file
// beside it ("<name>_runs.jsonl") each spectrum gets its run's index and the
// UTC time start_utc + time_ms, otherwise run 0 and utc_ms -1 (unknown).
// False with `error` ("FILE:LINE: reason" for a malformed block); no output
// file is then left.
bool convertTextToH5(const QString& input, const QString& output, QString& error);

// Writes `output` (which must not exist) as a text raw file from the HDF5
// file `input`. False with `error` ("FILE: reason"); no output is then left.
// `refused`, when given, is set when the input itself was refused (see
// RawH5Reader::open(); a chunk that cannot be read or decoded too).
bool convertH5ToText(const QString& input, const QString& output, QString& error,
                     bool* refused = nullptr);
