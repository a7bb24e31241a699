#include <QApplication>
#include <QMetaType>
#include <QVector>

#include "mainwindow.h"
#include "settingsstore.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // These two names locate the settings store and the recordings' folder.
    QCoreApplication::setOrganizationName(SETTINGS_ORGANISATION);
    QCoreApplication::setApplicationName(SETTINGS_APPLICATION);
    qRegisterMetaType<QVector<double>>("QVector<double>");

    MainWindow window;
    window.show();
    return app.exec();
}
