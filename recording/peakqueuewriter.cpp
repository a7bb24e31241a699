#include "peakqueuewriter.h"

#include "shmcourier.h"

namespace {

const char* const LINE_FEED = "\n";
// A reader that stays behind refuses every step: the count is told at the
// first refusal, then no more often than this.
const qint64 REPORT_INTERVAL_MS = 1000;

}  // namespace

PeakQueueWriter::PeakQueueWriter(QObject* parent) : QObject(parent) {}

void PeakQueueWriter::attach(int id) {
    if (id == queueId && write) return;
    // The library ends the process on a write to an id it never gave.
    attach(id < 0 ? WriteFunction() : WriteFunction([id](const char* text) {
        return shmcourier_writemmap(id, text);
    }));
    queueId = id;
}

void PeakQueueWriter::attach(WriteFunction function) {
    write = std::move(function);
    queueId = -1;
    owed = false;
}

bool PeakQueueWriter::completeRecord() {
    if (owed && write && write(LINE_FEED) == 0) owed = false;
    return !owed;
}

bool PeakQueueWriter::publish(const std::string& text) {
    if (!write) return false;
    if (!completeRecord() || write(text.c_str()) != 0) {
        countRefusal();
        return false;
    }
    owed = true;
    completeRecord();
    // A burst of refusals that ended is told with the first step that went through.
    if (refusedSteps() != reported && sinceReport.hasExpired(REPORT_INTERVAL_MS)) reportRefusals();
    return true;
}

void PeakQueueWriter::countRefusal() {
    refused.fetch_add(1, std::memory_order_relaxed);
    if (!sinceReport.isValid() || sinceReport.hasExpired(REPORT_INTERVAL_MS)) reportRefusals();
}

void PeakQueueWriter::reportRefusals() {
    const quint64 total = refusedSteps();
    if (total == reported) return;
    reported = total;
    sinceReport.start();
    emit refusedChanged(total);
}
