/*
 * Runs every test of the binary inside one QApplication whose home and XDG directories lie in a
 * temporary directory, and offers helpers for screenshots and window activation. The global
 * environment builds this before the first test and tears it down after the last, so testHome() is
 * empty until SetUp has run.
 */
#include "panels_guitest.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

class GuiEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(home->isValid());
        const QString root = home->path();
        // Each pair names an environment variable and the suffix appended to the temporary root;
        // HOME is the root itself.
        const char* const dirs[][2] = {{"HOME", ""},
                                       {"XDG_CONFIG_HOME", "/.config"},
                                       {"XDG_DATA_HOME", "/.local/share"},
                                       {"XDG_CACHE_HOME", "/.cache"},
                                       {"XDG_RUNTIME_DIR", "/runtime"}};
        for (const auto& dir : dirs) {
            const QString path = root + QLatin1String(dir[1]);
            ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
            qputenv(dir[0], path.toLocal8Bit());
        }
        // The runtime directory is limited to its owner, the mode Qt expects of one.
        QFile::setPermissions(root + "/runtime",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Static because QApplication keeps argc and argv for its whole life, which outlasts
        // SetUp.
        static int argc = 1;
        static char name[] = "panels-test";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        QCoreApplication::setOrganizationName("Veltr");
        QCoreApplication::setApplicationName("BRYTH");
        homePath = root;
    }

    void TearDown() override {
        // The application goes first, so it is gone before its directories are removed.
        app.reset();
        home.reset();
    }

    static QString homePath;

private:
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QApplication> app;
};

QString GuiEnvironment::homePath;

// Registered during static initialisation; gtest owns the environment and calls SetUp before any
// test.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

QString testHome() {
    return GuiEnvironment::homePath;
}

QString screenshotDir() {
    return QStringLiteral(BRYTH_BINARY_DIR "/screenshots");
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    if (!QDir().mkpath(screenshotDir())) return QString();
    const QString path = screenshotDir() + QLatin1Char('/') + name;
    // Empty when the grabbed image cannot be saved, for instance when the name's extension is not
    // a known image format.
    return widget->grab().save(path) ? path : QString();
}

void showActive(QWidget* widget) {
    widget->show();
    QApplication::setActiveWindow(widget);
    EXPECT_TRUE(QTest::qWaitForWindowActive(widget));
}
