#pragma once

#include <QElapsedTimer>
#include <QString>

// A progress bar on standard error, redrawn in place a few times a second:
// percentage, items per second and the time left. Draws nothing when standard
// error is not a terminal.
class TerminalProgress {
public:
    explicit TerminalProgress(const QString& label, const char* unit = "spectra");
    ~TerminalProgress();

    void update(qint64 done, qint64 total, qint64 items);
    // Ends the bar's line; nothing more is drawn.
    void finish();

    bool active() const { return enabled; }

private:
    void draw(qint64 done, qint64 total, qint64 items);

    QString label;
    const char* unit;
    bool enabled;
    bool drawn = false;
    QElapsedTimer clock;
    qint64 lastDraw = -1;
};
