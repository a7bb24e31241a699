// The window as a front on the run session, with real widgets on the offscreen
// platform and the mock spectrometer: a window whose thread is held busy loses
// no step, and the window and bryth-record-mock, two fronts on the same
// session, write the same files for the same settings.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "acquisitionoptions.h"
#include "generaloptions.h"
#include "guiwait.h"
#include "mainwindow.h"
#include "panels_guitest.h"
#include "runsession.h"
#include "sensors.h"
#include "signalmonitor.h"

namespace {

QStringList lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {"<missing " + path + ">"};
    return QString::fromLatin1(file.readAll()).split('\n');
}

// The lines of a file without their first `skipFields` comma- or
// blank-separated fields (times), the first `count` records only.
QStringList withoutTimes(const QStringList& all, int count, QChar separator, int skipFields) {
    QStringList kept;
    for (const QString& line : all) {
        if (kept.size() == count) break;
        kept.append(line.section(separator, skipFields));
    }
    return kept;
}

// The first `blocks` raw blocks: 512 lines and an empty one each.
QStringList rawBlocks(const QStringList& all, int blocks) {
    return all.mid(0, blocks * 513);
}

class WindowSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            QSettings store(QCoreApplication::organizationName(),
                            QCoreApplication::applicationName());
            store.clear();
            // Most runs here have no experiment name, as the form had none.
            store.setValue("askBeforeUnrecordedRun", false);
        }
        ASSERT_TRUE(dir.isValid());
        window = std::make_unique<MainWindow>();
        window->show();
        session = window->findChild<RunSession*>();
        ASSERT_NE(session, nullptr);
        acquisition = window->findChild<AcquisitionOptions*>();
        general = window->findChild<GeneralOptions*>();
        ASSERT_TRUE(acquisition && general);
        acquisition->setExposureTime(1.0);  // 11 ms steps, the shortest period
        acquisition->setExposureWait(0.0);
        // Counted on the session's thread, as each step completes.
        QObject::connect(
            session->monitor(), &SignalMonitor::stepCompleted, session->monitor(),
            [this](const StepRecord&) { ++steps; }, Qt::DirectConnection);
    }

    void TearDown() override {
        window.reset();
        QDir::setCurrent(startDir);
    }

    void click(const char* name) {
        QTest::mouseClick(child<QPushButton>(window.get(), name), Qt::LeftButton);
    }

    // Records under `name` in the test's folder.
    void recordAs(const QString& name, bool raw) {
        general->setUseCurrentDir(true);
        general->setRawSpectra(raw);
        QDir::setCurrent(dir.path());
        child<QLineEdit>(window.get(), "lineName")->setText(name);
    }

    QTemporaryDir dir;
    const QString startDir = QDir::currentPath();
    std::unique_ptr<MainWindow> window;
    RunSession* session = nullptr;
    AcquisitionOptions* acquisition = nullptr;
    GeneralOptions* general = nullptr;
    std::atomic<int> steps{0};
};

TEST_F(WindowSessionTest, StepsGoOnToTheFilesWhileTheWindowIsBusy) {
    recordAs("busy", true);
    click("btnStart");
    ASSERT_TRUE(session->isWorking());
    ASSERT_TRUE(waitUntil([&] { return steps.load() >= 3; }));

    // The window's thread does nothing else for 2 s, as in a long paint or a
    // blocked handler; the session's steps are recorded meanwhile.
    const int before = steps.load();
    QThread::msleep(2000);
    const int during = steps.load();
    EXPECT_GT(during, before) << "no step while the window was busy";
    const QStringList written = lines(dir.filePath("busy_peaks"));
    EXPECT_GE(written.size() - 1, during) << "a step of the busy time is not on disk";

    // Stop leaves every step of the run on disk, once.
    click("btnStop");
    ASSERT_FALSE(session->isWorking());
    const QStringList peaks = lines(dir.filePath("busy_peaks"));
    EXPECT_EQ(peaks.size() - 1, steps.load()) << "steps lost or doubled";
    EXPECT_TRUE(peaks.last().isEmpty()) << "the last line is whole";
    EXPECT_EQ(lines(dir.filePath("busy_raw")).size() - 1, 513 * steps.load());
    int previous = 0;
    for (int i = 0; i + 1 < peaks.size(); ++i) {
        const int time = peaks[i].section(' ', 0, 0).toInt();
        ASSERT_GE(time, previous) << "line " << i + 1;
        previous = time;
    }
}

// bryth-record-mock with the window's settings and the same experiment
// writes what the window wrote, step for step: the mock draws its noise from
// the process's rand() sequence, which both processes start alike.
TEST_F(WindowSessionTest, WindowAndRecorderWriteTheSameFiles) {
    const int count = 25;
    SensorTable table;
    ASSERT_EQ(SensorTable::parse("name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\n"
                                 "low,1509,1540,nm,,,\n"
                                 "high,1540,1600,pm,,,\n",
                                 table),
              "");
    ASSERT_TRUE(window->setSensorTable(table));
    acquisition->setPeakRising(0.5);
    acquisition->setPeakFalling(0.2);
    recordAs("window", true);
    const QString settingsFile = dir.filePath("BRYTH.conf");
    {
        QSettings store(settingsFile, QSettings::IniFormat);
        window->saveSettings(store);
    }

    QProcess recorder;
    recorder.setProcessChannelMode(QProcess::ForwardedChannels);
    recorder.start(BRYTH_RECORD_MOCK_PATH,
                   {"--settings", settingsFile, "--dir", dir.path(), "--name", "recorder",
                    "--count", QString::number(count), "--quiet"});
    ASSERT_TRUE(recorder.waitForStarted());

    std::srand(1);  // where a fresh process starts
    click("btnStart");
    ASSERT_TRUE(waitUntil([&] { return steps.load() >= count; }));
    click("btnStop");
    // It may have ended while this thread waited for the window's steps.
    ASSERT_TRUE(recorder.state() == QProcess::NotRunning || recorder.waitForFinished(60000));
    ASSERT_EQ(recorder.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(recorder.exitCode(), 0);

    const QString w = dir.filePath("window"), r = dir.filePath("recorder");
    const QStringList recorderPeaks = lines(r + "_peaks");
    ASSERT_EQ(recorderPeaks.size(), count + 1);
    EXPECT_EQ(withoutTimes(lines(w + "_peaks"), count, ' ', 1),
              withoutTimes(recorderPeaks, count, ' ', 1));
    EXPECT_EQ(rawBlocks(lines(w + "_raw"), count), rawBlocks(lines(r + "_raw"), count));
    const QStringList recorderSensors = lines(r + "_sensors.csv");
    ASSERT_EQ(recorderSensors.size(), count + 2);
    EXPECT_EQ(lines(w + "_sensors.csv").first(), recorderSensors.first());
    EXPECT_EQ(withoutTimes(lines(w + "_sensors.csv").mid(1), count, ',', 2),
              withoutTimes(recorderSensors.mid(1), count, ',', 2));
}

// With BRYTH_BENCH_LOG set, the session logs its acquisition timer's ticks
// against its steps: a run of bryth-record-mock ends with as many ticks as
// steps as lines in its peaks file, and logged the counts while it ran.
TEST(BenchLog, CountsEveryTickAndStep) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int count = 150;  // more than a second at 11 ms
    const QString settingsFile = dir.filePath("BRYTH.conf");
    {
        QSettings store(settingsFile, QSettings::IniFormat);
        store.setValue("exposureTime", 1);
        store.setValue("exposureWait", 0);
    }
    const QString log = dir.filePath("bench.log");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BRYTH_BENCH_LOG", log);
    QProcess recorder;
    recorder.setProcessEnvironment(environment);
    recorder.setProcessChannelMode(QProcess::ForwardedChannels);
    recorder.start(BRYTH_RECORD_MOCK_PATH, {"--settings", settingsFile, "--dir", dir.path(),
                                            "--name", "run", "--count", QString::number(count),
                                            "--quiet"});
    ASSERT_TRUE(recorder.waitForFinished(60000));
    ASSERT_EQ(recorder.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(recorder.exitCode(), 0);

    const QStringList peaks = lines(dir.filePath("run_peaks"));
    ASSERT_EQ(peaks.size(), count + 1);
    QStringList kinds;
    QStringList last;
    for (const QString& line : lines(log)) {
        if (line.isEmpty()) continue;
        const QStringList field = line.split(' ');
        ASSERT_EQ(field.size(), 4) << line.toStdString();
        kinds.append(field[1]);
        last = field;
    }
    ASSERT_GE(kinds.size(), 3);
    EXPECT_EQ(kinds.first(), "start");
    EXPECT_EQ(kinds[1], "steps") << "counts while the run goes on";
    EXPECT_EQ(kinds.last(), "stop");
    EXPECT_EQ(last[2].toInt(), count) << "ticks";
    EXPECT_EQ(last[3].toInt(), count) << "steps";
}

}  // namespace
