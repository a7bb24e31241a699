#include <QApplication>
#include <QLoggingCategory>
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
    // The backends trace every step as debug output, some 90 lines a second
    // on the terminal; QT_LOGGING_RULES brings them back.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    MainWindow window;
    window.show();
    return app.exec();
}
