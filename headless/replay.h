#pragma once

#include <QString>
#include <functional>

#include "headlessoptions.h"
#include "sensors.h"
#include "stepchain.h"

// Reprocessing of recorded raw spectra: the chain of one step runs again on
// every spectrum of a "<name>_raw" file, on several threads, and the results
// are written in file order, so that they are the same for every thread count.

struct ReplayConfig {
    ChainSettings chain;
    int jobs = 1;                 // worker threads, at least 1
    bool keepGoing = false;       // skip malformed blocks instead of failing
    SensorTable sensors;          // empty: no sensors file
    SensorOptions sensorOptions;  // threshold, steps per line, uncertainty columns
    // The flags given. They override what a run's line in the runs file
    // recorded; `chain`, `sensors` and `sensorOptions` (the settings with
    // these flags on top) stand for what a line does not record and for the
    // spectra of a run without a line.
    ProcessingFlags flags;
};

struct ReplayReport {
    qint64 spectra = 0;   // blocks read, malformed ones included
    qint64 skipped = 0;   // malformed blocks skipped (only with keepGoing)
    QString error;        // "FILE:LINE: reason" of the failure, or of the first skipped block
    bool refused = false;  // the failure is an HDF5 input refused as damaged or hostile
    QString peaksFile;    // the file written
    QString sensorsFile;  // the sensors file written, or empty
};

// Called now and then with the bytes of the input read so far, its size and
// the spectra so far.
using ReplayProgress = std::function<void(qint64 done, qint64 total, qint64 spectra)>;

// "<dir>/X_replay_peaks" for the input ".../X_raw"; `dir` empty: the input's
// folder. An input not ending in "_raw" keeps its whole name as X.
QString replayOutputBase(const QString& input, const QString& dir);

// Replays `input` into replayOutputBase(input, outputDir) + "_replay_peaks":
// one line per spectrum, its 0-based index in the file and the selected peaks
// in the peaks file's format. With sensors also "..._replay_sensors.csv": the
// sensors log's format with the index for time_ms and an empty utc; sensors
// are assigned in file order, as in a live run.
//
// Run by run, as they were recorded: the runs of an HDF5 input are those of
// its `run` dataset; those of a text input "X_raw" the lines of
// "X_runs.jsonl" beside it whose settings put spectra into the text file,
// each holding the steps from its `first_step` to the next line's. Without
// the runs file a text input is one run. Each run starts its sensors
// (assignment, first values, averaging blocks) afresh, and takes the chain,
// the sensor table and the sensors' options of its line in the runs file,
// the flags on top; a run without a line takes the configured ones. A table
// that changes between runs starts a new header in the sensors file.
//
// Returns false with report.error set when the input or its runs file cannot
// be read, is malformed (a raw block: without keepGoing) or the output cannot
// be written; no output file is then left behind. The output appears whole
// or not at all.
bool replayFile(const QString& input, const QString& outputDir, const ReplayConfig& config,
                ReplayReport& report, const ReplayProgress& progress = {});

// Removes the temporary files of the replay in progress; async-signal-safe,
// for a stop signal's handler (the files are renamed only at the end).
void removeReplayTemporaries();
