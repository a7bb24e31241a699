#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>

// Support for the widget tests of the panels: every test binary that links this
// runs inside one QApplication (organisation "Veltr", application "BRYTH") whose
// home, configuration, data and cache directories are a private temporary
// directory, so that neither the settings store nor the file dialogs' history
// touch the real home.

// The private home directory of this test process.
QString testHome();

// The folder in the build tree where the tests leave renderings for people to look at.
QString screenshotDir();

// Renders the widget to screenshotDir()/name; returns the full path, empty on failure.
QString saveScreenshot(QWidget* widget, const QString& name);

// Makes `path` the working directory for the object's life, so that a failing
// assertion cannot leave later tests in a removed directory.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const QString& path) : saved(QDir::currentPath()) {
        changed = QDir::setCurrent(path);
    }
    ~CurrentDirectory() { QDir::setCurrent(saved); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;
    bool changed = false;

private:
    QString saved;
};

// The descendant of parent with this object name; a test failure when there is none.
template <class T>
T* child(QWidget* parent, const char* name) {
    T* widget = parent->findChild<T*>(QLatin1String(name));
    EXPECT_NE(widget, nullptr) << "no " << name;
    return widget;
}

// Shows the widget as the active window, so that focus and shortcuts work.
void showActive(QWidget* widget);

// Answers the next modal dialog of class Dialog: polls the application's active
// modal widget from the event loop (the one that the dialog's exec runs) and,
// when it is a Dialog, stops polling and calls the action with it once. Polling
// ends when the answerer goes out of scope.
template <class Dialog>
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(Dialog*)> action) : action(std::move(action)) {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this]() {
            auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            timer.stop();
            answered = true;
            this->action(dialog);
        });
        timer.start();
    }

    bool wasAnswered() const { return answered; }

private:
    std::function<void(Dialog*)> action;
    QTimer timer;
    bool answered = false;
};
