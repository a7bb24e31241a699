#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <functional>
#include <string>

// Publishes each step's peak text on the queue "brythpeaks" as the record's
// two messages, the text and then a line feed alone, and keeps every record
// whole when the queue refuses a message (a shared-cursor reader fell almost a
// whole ring behind):
// - a refused text is not followed by its line feed, so a reader never sees a
//   record that was not published (an empty record is a step without peaks);
//   the step is counted as refused;
// - a line feed refused after its text was stored is owed: it is written
//   before the next text, and when it is refused again that next step is not
//   published either (its text would run into the open record) and counts as
//   refused.
// A reader therefore sees, in order, the records of every step not counted,
// each whole once its line feed arrived.
//
// The count is told with refusedChanged() at the first refusal and then at
// most once a second while it grows; reportRefusals() tells what is left.
// refusedSteps() may be read from any thread; everything else belongs to the
// thread that publishes.
class PeakQueueWriter : public QObject {
    Q_OBJECT

public:
    // Stores one message: 0 when stored, -1 when refused (shmcourier_writemmap).
    using WriteFunction = std::function<int(const char* text)>;

    explicit PeakQueueWriter(QObject* parent = nullptr);

    // Publishes on the queue of map id `id`, a map id of this process; with
    // -1 (the queue could not be made) nothing is published or counted. The
    // same id again changes nothing: a line feed owed stays owed.
    void attach(int id);
    // Publishes through `write` instead; an empty function publishes nothing.
    void attach(WriteFunction write);

    // Publishes one step's text (without its line feed). True when its text
    // was stored; its record is complete unless lineFeedOwed().
    bool publish(const std::string& text);
    // Tries to write a line feed still owed; true when none is owed any more.
    bool completeRecord();
    bool lineFeedOwed() const { return owed; }

    // Steps whose text never reached the queue, since construction.
    quint64 refusedSteps() const { return refused.load(std::memory_order_relaxed); }
    // Emits refusedChanged() when the count grew since it was last told.
    void reportRefusals();

signals:
    void refusedChanged(quint64 total);

private:
    void countRefusal();

    WriteFunction write;
    int queueId = -1;
    bool owed = false;
    std::atomic<quint64> refused{0};
    quint64 reported = 0;
    QElapsedTimer sinceReport;
};
