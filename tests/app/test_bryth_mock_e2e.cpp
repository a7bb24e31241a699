// bryth-mock end to end: the real program under a private X server, driven
// through its own keyboard accelerators, recording to files while a separate
// peakwatch process reads the published peaks.
//
// The test runs in its own PID namespace (ISOLATED), so that its queue is the
// only "brythpeaks" that peakwatch finds, and gives its X server a network
// namespace and a socket folder of its own, so that the server can take
// display :1 without meeting any other test's server.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include "imon.h"
#include "isolation.h"
#include "peakwatchrecords.h"
#include "sensorproposal.h"
#include "sensors.h"

namespace {

// The twelve gratings of the mock's recorded spectrum: the pixel of each
// top, and whether it is tall (above 13,000 counts: found at every step).
struct MockGrating {
    int pixel;
    bool tall;
};
const MockGrating MOCK_GRATINGS[] = {{73, true},  {80, true},   {109, true},  {124, true},
                                     {131, true}, {143, true},  {180, true},  {212, false},
                                     {247, true}, {267, false}, {294, false}, {314, false}};

// The tallest peaks of the mock's recorded spectrum, nm.
const double TALL_PEAKS[] = {1524.222, 1525.571, 1531.089, 1533.900};
const int STEPS = 8;
const char* const SOCKET_DIR = "/tmp/.X11-unix";

bool waitFor(const std::function<bool()>& done, int limitMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) return false;
        QThread::msleep(20);
    }
    return true;
}

QList<QByteArray> fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

QVector<double> values(const QList<QByteArray>& fields) {
    QVector<double> result;
    for (const QByteArray& field : fields) result.append(field.toDouble());
    return result;
}

class BrythMockEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        BRYTH_REQUIRE_ISOLATION();
        for (const char* tool : {"Xvfb", "xdotool"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                BRYTH_REQUIRE_SETUP(std::string(tool) +
                                    " is not installed (scripts/setup.sh installs it)");
        // Display :1 of our own: its abstract socket lives in a network
        // namespace of ours, its socket file in a private /tmp/.X11-unix, and
        // the server takes no lock file.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        if (mkdir(SOCKET_DIR, 01777) != 0) {
            ASSERT_EQ(errno, EEXIST) << strerror(errno);
        }
        ASSERT_EQ(mount("tmpfs", SOCKET_DIR, "tmpfs", 0, "size=1m,mode=1777"), 0)
            << strerror(errno);

        root = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(root->isValid());
        work = root->path() + "/work";
        const QString home = root->path() + "/home";
        for (const QString& dir : {work, home + "/.config/Veltr", home + "/.local/share",
                                   home + "/.cache", home + "/runtime"})
            ASSERT_TRUE(QDir().mkpath(dir)) << dir.toStdString();
        QFile::setPermissions(home + "/runtime",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Raw spectra into the working directory, a step every 60 ms.
        QFile settings(home + "/.config/Veltr/BRYTH.conf");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(
            "[General]\nexposureWait=40\nrecordingRawSpectra=true\n"
            "recordingUseCurrentDir=true\n");
        settings.close();

        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("XDG_RUNTIME_DIR", home + "/runtime");
        env.insert("DISPLAY", ":1");
        env.insert("QT_QPA_PLATFORM", "xcb");

        xserver.setProcessChannelMode(QProcess::ForwardedChannels);
        xserver.start("Xvfb", {":1", "-nolock", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        ASSERT_TRUE(xserver.waitForStarted());
        ASSERT_TRUE(waitFor([] { return QFileInfo::exists(QString(SOCKET_DIR) + "/X1"); }))
            << "the X server did not come up";
    }

    void TearDown() override {
        for (QProcess* p : {&watcher, &program, &xserver}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(5000);
        }
        if (HasFailure() && !work.isEmpty()) {
            QFile log(work + "/../bryth-mock.log");
            if (log.open(QIODevice::ReadOnly))
                std::cerr << "bryth-mock's output (tail):\n"
                          << log.readAll().right(2000).toStdString() << "\n";
        }
    }

    // Runs xdotool to its end; its standard output.
    QByteArray xdotool(const QStringList& args) {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start("xdotool", args);
        EXPECT_TRUE(tool.waitForFinished(10000)) << args.join(' ').toStdString();
        return tool.readAllStandardOutput();
    }

    QString peaksFile() const {
        const QStringList found = QDir(work).entryList({"*_peaks"}, QDir::Files);
        return found.isEmpty() ? QString() : work + "/" + found.front();
    }

    QList<QByteArray> watchedRecords() {
        watched += watcher.readAllStandardOutput();
        return peakwatchRecords(watched);
    }

    // Starts bryth-mock and waits for its window; the window's id, empty when
    // none came.
    QByteArray launch() {
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(work);
        program.setStandardOutputFile(work + "/../bryth-mock.log", QIODevice::Append);
        program.setStandardErrorFile(work + "/../bryth-mock.log", QIODevice::Append);
        program.start(BRYTH_MOCK_PATH, QStringList());
        if (!program.waitForStarted()) return QByteArray();
        QByteArray windowId;
        waitFor([&] {
            windowId =
                xdotool({"search", "--onlyvisible", "--name", "^BRYTH$"}).split('\n').front();
            return !windowId.isEmpty();
        });
        return windowId;
    }

    QString settingsPath() const { return root->path() + "/home/.config/Veltr/BRYTH.conf"; }

    // Starts bryth-mock, names the experiment `experiment`, presses Start
    // and starts peakwatch; the peaks file's path, empty when Start did not
    // begin a recording.
    QString startRecording(const QString& experiment) {
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(work);
        program.setStandardOutputFile(work + "/../bryth-mock.log");
        program.setStandardErrorFile(work + "/../bryth-mock.log", QIODevice::Append);
        program.start(BRYTH_MOCK_PATH, QStringList());
        if (!program.waitForStarted()) return QString();

        QByteArray windowId;
        if (!waitFor([&] {
                windowId =
                    xdotool({"search", "--onlyvisible", "--name", "^BRYTH$"}).split('\n').front();
                return !windowId.isEmpty();
            })) {
            ADD_FAILURE() << "no window";
            return QString();
        }
        xdotool({"windowfocus", "--sync", windowId});

        // Name the experiment: Alt+N moves to the name field.
        xdotool({"key", "alt+n"});
        xdotool({"type", experiment});
        // Alt+T belongs to both "&Today" and "S&tart", so it moves the focus
        // between the two; space presses the focused one. Today only renames the
        // experiment, so press until Start has begun the recording.
        for (int attempt = 0; attempt < 6 && peaksFile().isEmpty(); ++attempt) {
            xdotool({"windowfocus", "--sync", windowId});
            xdotool({"key", "alt+t"});
            xdotool({"key", "space"});
            waitFor([&] { return !peaksFile().isEmpty(); }, 2000);
        }
        const QString peaksPath = peaksFile();
        if (peaksPath.isEmpty()) return QString();

        watcher.setProcessEnvironment(env);
        watcher.start(PEAKWATCH_PATH, QStringList());
        EXPECT_TRUE(watcher.waitForStarted());
        return peaksPath;
    }

    // Waits for STEPS steps recorded and watched, presses Stop and waits
    // until the files stop growing and peakwatch caught up.
    void stopAfterSteps(const QString& peaksPath) {
        ASSERT_TRUE(waitFor([&] {
            watcher.waitForReadyRead(50);
            return fileLines(peaksPath).size() >= STEPS && watchedRecords().size() >= STEPS;
        })) << "steps recorded: "
            << fileLines(peaksPath).size() << ", records watched: " << watchedRecords().size();

        xdotool({"key", "alt+p"});  // Sto&p
        int recorded = -1;
        ASSERT_TRUE(waitFor([&] {
            const int now = fileLines(peaksPath).size();
            const bool settled = now == recorded;
            recorded = now;
            QThread::msleep(300);
            watcher.waitForReadyRead(50);
            return settled && watchedRecords().size() >= now;
        }));
    }

    std::unique_ptr<QTemporaryDir> root;
    QString work;
    QProcessEnvironment env;
    QProcess xserver;
    QProcess program;
    QProcess watcher;
    QByteArray watched;
};

TEST_F(BrythMockEndToEnd, RecordedFilesAndPeakwatchShowTheSamePeaks) {
    const QString peaksPath = startRecording("e2e");
    ASSERT_FALSE(peaksPath.isEmpty()) << "Start did not begin a recording";
    const QString rawPath = peaksPath.left(peaksPath.size() - 6) + "_raw";
    stopAfterSteps(peaksPath);
    if (HasFatalFailure()) return;

    const QList<QByteArray> peakLines = fileLines(peaksPath);
    const QList<QByteArray> rawLines = fileLines(rawPath);
    const QList<QByteArray> records = watchedRecords();
    ASSERT_GE(peakLines.size(), STEPS);
    ASSERT_EQ(records.size(), peakLines.size()) << "every step published and recorded once";
    ASSERT_EQ(rawLines.size(), 513 * peakLines.size()) << "a complete raw block per step";

    int previousTime = -1;
    for (int step = 0; step < peakLines.size(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + ": " + peakLines[step].toStdString());
        QList<QByteArray> fields = peakLines[step].split(' ');
        const int time = fields.takeFirst().toInt();
        EXPECT_GT(time, previousTime);
        previousTime = time;
        const QVector<double> recordedPeaks = values(fields);
        const QVector<double> published = values(records[step].simplified().split(' '));
        ASSERT_EQ(published.size(), recordedPeaks.size()) << records[step].toStdString();
        for (int i = 0; i < published.size(); ++i)
            EXPECT_NEAR(published[i], recordedPeaks[i], 0.000051) << "peak " << i;
        for (double tall : TALL_PEAKS) {
            bool found = false;
            for (double p : recordedPeaks) found |= std::abs(p - tall) < 0.1;
            EXPECT_TRUE(found) << "no peak near " << tall;
        }
        const int block = 513 * step;
        EXPECT_EQ(rawLines[block].left(9), "1509.770 ");
        EXPECT_EQ(rawLines[block + 511].left(9), "1596.345 ");
        EXPECT_EQ(rawLines[block + 512], "");
    }
}

// The mock's twelve gratings defined as sensors (the bands Detect would
// propose for their peaks) in the settings store: every step gives a line of
// <name>_sensors.csv with the step's milliseconds and the eight tall gratings.
TEST_F(BrythMockEndToEnd, TwelveSensorsAreRecordedStepByStep) {
    QVector<double> gratings;
    for (const MockGrating& g : MOCK_GRATINGS) gratings.append(IMON_WAVELENGTHS[g.pixel] / 1000.0);
    SensorTable table;
    ASSERT_EQ(table.assign(proposeSensors(gratings)), "");
    ASSERT_EQ(table.size(), 12);
    {
        QSettings store(root->path() + "/home/.config/Veltr/BRYTH.conf", QSettings::IniFormat);
        store.setValue("sensors", table.toText());
    }

    const QString peaksPath = startRecording("sens");
    ASSERT_FALSE(peaksPath.isEmpty()) << "Start did not begin a recording";
    stopAfterSteps(peaksPath);
    if (HasFatalFailure()) return;

    const QList<QByteArray> peakLines = fileLines(peaksPath);
    const QList<QByteArray> sensorLines =
        fileLines(peaksPath.left(peaksPath.size() - 6) + "_sensors.csv");
    ASSERT_GE(peakLines.size(), STEPS);
    ASSERT_EQ(sensorLines.size(), peakLines.size() + 1) << "a header, then a line per step";
    QByteArray header = "time_ms,utc";
    for (int i = 1; i <= 12; ++i) header += ",S" + QByteArray::number(i) + " [nm]";
    EXPECT_EQ(sensorLines[0], header);
    for (int step = 0; step < peakLines.size(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + ": " + sensorLines[step + 1].toStdString());
        const QList<QByteArray> fields = sensorLines[step + 1].split(',');
        ASSERT_EQ(fields.size(), 14);
        EXPECT_EQ(fields[0], peakLines[step].split(' ').front()) << "the peaks file's time";
        for (int i = 0; i < 12; ++i) {
            if (!MOCK_GRATINGS[i].tall) continue;
            bool ok = false;
            const double nm = fields[2 + i].toDouble(&ok);
            ASSERT_TRUE(ok) << "tall grating S" << i + 1 << " missing";
            EXPECT_NEAR(nm, gratings[i], 0.2) << "S" << i + 1;
        }
    }
}

// Edits are stored as they are made: after a window resize, the trend
// opened and an option toggled, kill -9 loses none of them, and the next
// start has the window's size and the trend open again.
TEST_F(BrythMockEndToEnd, SettingsSurviveAKill) {
    const QByteArray windowId = launch();
    ASSERT_FALSE(windowId.isEmpty()) << "no window";
    xdotool({"windowsize", "--sync", windowId, "1100", "700"});
    xdotool({"windowfocus", "--sync", windowId});
    xdotool({"key", "ctrl+t"});  // the trend
    xdotool({"key", "alt+o"});   // the Options tab
    xdotool({"key", "alt+u"});   // "&Use current directory" off
    auto stored = [&](const char* key) {
        return QSettings(settingsPath(), QSettings::IniFormat).value(key);
    };
    EXPECT_TRUE(
        waitFor([&] { return stored("recordingUseCurrentDir").toString() == "false"; }, 10000))
        << "the option was not stored while the program ran";
    // One more debounce interval, so that the last edit is in too.
    QThread::msleep(1000);
    program.kill();  // SIGKILL: no destructor, no clean exit
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
    const QByteArray state = stored("windowState").toByteArray();
    EXPECT_FALSE(state.isEmpty());

    const QByteArray again = launch();
    ASSERT_FALSE(again.isEmpty()) << "no window after the restart";
    const QByteArray geometry = xdotool({"getwindowgeometry", again});
    // Without a window manager X puts the restored window below where the
    // title bar would be, and the height may take that in: the width is exact.
    EXPECT_TRUE(geometry.contains("Geometry: 1100x")) << geometry.toStdString();
    // The restored dock state is what the window stores again, unchanged.
    QThread::msleep(1500);
    EXPECT_EQ(stored("windowState").toByteArray(), state);
    EXPECT_EQ(stored("recordingUseCurrentDir").toString(), "false");
}

}  // namespace
