#include <QApplication>
#include <QMetaType>
#include <QVector>

#include "mainwindow.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // These two names locate the settings store and the recordings' folder.
    QCoreApplication::setOrganizationName("Veltr");
    QCoreApplication::setApplicationName("BRYTH");
    qRegisterMetaType<QVector<double>>("QVector<double>");

    MainWindow window;
    window.show();
    return app.exec();
}
