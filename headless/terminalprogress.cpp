/*
 * Draws a one-line progress bar on standard error, and only when standard error is a terminal.
 * Each drawing starts with a carriage return and erases to the end of the line, so it overwrites
 * the previous one in place. update draws at most once per REDRAW_MS; finish ends the line once
 * and stops all further drawing, and the destructor calls finish.
 */
#include "terminalprogress.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr int BAR_WIDTH = 30;
constexpr qint64 REDRAW_MS = 200;

}  // namespace

TerminalProgress::TerminalProgress(const QString& label, const char* unit)
    : label(label), unit(unit), enabled(isatty(STDERR_FILENO) == 1) {
    clock.start();
}

TerminalProgress::~TerminalProgress() {
    finish();
}

void TerminalProgress::update(qint64 done, qint64 total, qint64 items) {
    if (!enabled) return;
    const qint64 now = clock.elapsed();
    // The first call always draws (lastDraw starts at -1), and so does a call with done reaching
    // total, so the final 100% is never skipped.
    if (lastDraw >= 0 && now - lastDraw < REDRAW_MS && done < total) return;
    lastDraw = now;
    draw(done, total, items);
}

void TerminalProgress::draw(qint64 done, qint64 total, qint64 items) {
    const double fraction = total > 0 ? double(done) / double(total) : 1.0;
    const int filled = int(fraction * BAR_WIDTH);
    const double seconds = clock.elapsed() / 1000.0;
    const double rate = seconds > 0.0 ? items / seconds : 0.0;
    // Extrapolates from the elapsed time, rounded to whole seconds: 25% done after 10 s gives 10 ×
    // 0.75 / 0.25 = 30 s left. At 0% it shows 0:00.
    const qint64 left = fraction > 0.0 ? qint64(seconds * (1.0 - fraction) / fraction + 0.5) : 0;
    const QByteArray bar = QByteArray(filled, '#') + QByteArray(BAR_WIDTH - filled, '-');
    std::fprintf(stderr, "\r%s [%s] %3d%%  %.0f %s/s  %lld:%02lld left\033[K",
                 label.toLocal8Bit().constData(), bar.constData(), int(fraction * 100.0), rate,
                 unit, left / 60, left % 60);
    std::fflush(stderr);
    drawn = true;
}

void TerminalProgress::finish() {
    if (!drawn) return;
    std::fputc('\n', stderr);
    drawn = false;
    enabled = false;
}
