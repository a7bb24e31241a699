#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

// Runs the event loop until `done` holds or `limitMs` passed; true when it holds.
// The limit only bounds a hang: nothing is asserted about the time taken.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) return false;
        QTest::qWait(2);
    }
    return true;
}

// Closes every message box that opens while it exists, with its OK button,
// from a timer of the event loop that the box runs; remembers what each said.
class MessageBoxWatcher {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QWidget* parent;
    };

    MessageBoxWatcher() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this]() { closeOpenBox(); });
        timer.start();
    }

    const std::vector<Box>& boxes() const { return seen; }

private:
    void closeOpenBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        // Start's question whether to append to an experiment's existing
        // files is answered Append, as a run always did, and not counted.
        if (auto* append = box->findChild<QAbstractButton*>(QStringLiteral("appendButton"))) {
            append->click();
            return;
        }
        seen.push_back({box->windowTitle(), box->text(), box->icon(), box->parentWidget()});
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer timer;
    std::vector<Box> seen;
};
