/*
 * Tests the AdvancedPlot panel, which draws one curve in a QCustomPlot, and the RangeDialog it
 * opens. The fixture configures and shows a plot, then finds the chart and its three buttons.
 * Modal file dialogs, message boxes and range dialogs are answered by ModalAnswerer callbacks set
 * up before the click that opens them. The tests cover: enabling the save buttons, fitting the
 * axes, peak marks drawn as tracers that follow the curve, sensor bands drawn as rectangles with
 * text, and text output of saved data. They also check that write failures go to warnings captured
 * by a message handler rather than to message boxes, the PDF page size, and range dialog behaviour
 * both through the plot and alone.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "advancedplot.h"
#include "panels_guitest.h"
#include "rangedialog.h"
#include "sensors.h"

namespace {

// Matches the exact button text, including its '&' mnemonic. It records a test failure and returns
// null when no button matches.
QPushButton* button(QWidget* parent, const QString& text) {
    for (QPushButton* b : parent->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// A file that cannot be opened reads as an empty array, so a missing file compares equal to empty
// content.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A spectrum shaped like a prepared record: wavelengths in nm, baseline-free counts
// with a few Gaussian reflection peaks.
void spectrum(QVector<double>& x, QVector<double>& y) {
    // The 400 samples start at 1509 nm and step by 0.22, ending at 1509 + 399 * 0.22 = 1596.78.
    // Each peak adds up to 21000 counts over a baseline of 150 ± 40, with a width parameter of 0.5
    // nm.
    const double centres[] = {1525.3, 1541.8, 1556.2, 1571.9};
    x.clear();
    y.clear();
    for (int i = 0; i < 400; ++i) {
        const double wavelength = 1509.0 + i * 0.22;
        double counts = 150.0 + 40.0 * std::sin(i * 0.37);
        for (double c : centres) counts += 21000.0 * std::exp(-std::pow((wavelength - c) / 0.5, 2));
        x.append(wavelength);
        y.append(counts);
    }
}

class PlotTest : public testing::Test {
protected:
    // The graph exists only after configurePlot, and the buttons are found by their mnemonic
    // texts, so a renamed button fails here.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        plot.configurePlot("Wavelength [nm]", "Count", true);
        plot.resize(800, 440);
        plot.show();
        chart = plot.findChild<QCustomPlot*>();
        ASSERT_NE(chart, nullptr);
        btnRange = button(&plot, "Set &range");
        btnSaveData = button(&plot, "Save &data");
        btnSaveImage = button(&plot, "Save &image");
        ASSERT_TRUE(btnRange && btnSaveData && btnSaveImage);
    }

    // Clicks the button and answers the file dialog that it opens with the
    // path, or cancels the dialog when the path is empty.
    void saveThrough(QPushButton* btn, const QString& path, const QString& title,
                     const QString& filter) {
        // The answer first checks the dialog's title, single name filter and save mode. An empty
        // path rejects the dialog. Otherwise the path goes into the name field and Save is
        // clicked, using the object names of Qt's own file dialog widgets.
        ModalAnswerer<QFileDialog> answer([&](QFileDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), title);
            EXPECT_EQ(dialog->nameFilters(), QStringList{filter});
            EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
            if (path.isEmpty()) {
                dialog->reject();
                return;
            }
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(path);
            auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
            ASSERT_NE(buttons, nullptr);
            ASSERT_NE(buttons->button(QDialogButtonBox::Save), nullptr);
            buttons->button(QDialogButtonBox::Save)->click();
        });
        // The answer must be armed before this click, since the dialog it opens blocks until
        // answered.
        QTest::mouseClick(btn, Qt::LeftButton);
        EXPECT_TRUE(answer.wasAnswered());
        // Any dialog still open here would block later tests.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no dialog is left open";
    }

    void saveData(const QString& path) {
        saveThrough(btnSaveData, path, "Save data", "Text data (*.txt)");
    }
    void saveImage(const QString& path) {
        saveThrough(btnSaveImage, path, "Save image", "PDF (*.pdf)");
    }

    QTemporaryDir dir;
    AdvancedPlot plot;
    QCustomPlot* chart = nullptr;
    QPushButton* btnRange = nullptr;
    QPushButton* btnSaveData = nullptr;
    QPushButton* btnSaveImage = nullptr;
};

// ---------------------------------------------------------------------------
// Chart and buttons

TEST_F(PlotTest, SaveButtonsFollowWhetherThereIsData) {
    // The range button works without data, while both save buttons need a non-empty curve.
    // Plotting empty vectors clears the graph and disables them again.
    EXPECT_TRUE(btnRange->isEnabled());
    EXPECT_FALSE(btnSaveData->isEnabled());
    EXPECT_FALSE(btnSaveImage->isEnabled());
    plot.doPlot({1509.77, 1596.345}, {2716, 3706});
    EXPECT_TRUE(btnSaveData->isEnabled());
    EXPECT_TRUE(btnSaveImage->isEnabled());
    plot.doPlot({}, {});
    EXPECT_FALSE(btnSaveData->isEnabled());
    EXPECT_FALSE(btnSaveImage->isEnabled());
    EXPECT_TRUE(chart->graph(0)->data()->isEmpty());
}

TEST_F(PlotTest, ConfigureGivesOneBlueCurveWithItsLabels) {
    // Configuring again replaces the curve with a single empty graph, resets the x axis to 0 to 1,
    // and adds circle markers only when the third argument is true.
    plot.doPlot({1, 2, 3}, {4, 5, 6});
    plot.configurePlot("X", "Y", false);
    ASSERT_EQ(chart->graphCount(), 1);
    EXPECT_TRUE(chart->graph(0)->data()->isEmpty()) << "the previous curve is gone";
    EXPECT_EQ(chart->xAxis->label(), "X");
    EXPECT_EQ(chart->yAxis->label(), "Y");
    EXPECT_EQ(chart->graph(0)->pen().color(), QColor(Qt::blue));
    EXPECT_EQ(chart->graph(0)->scatterStyle().shape(), QCPScatterStyle::ssNone);
    EXPECT_EQ(chart->xAxis->range(), QCPRange(0, 1));

    plot.configurePlot("Wavelength [nm]", "Count", true);
    ASSERT_EQ(chart->graphCount(), 1);
    const QCPScatterStyle style = chart->graph(0)->scatterStyle();
    EXPECT_EQ(style.shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(style.size(), 3.0);
    EXPECT_EQ(style.pen().color(), QColor(Qt::blue));
    EXPECT_EQ(style.brush().color(), QColor(Qt::white));
    EXPECT_EQ(chart->xAxis->label(), "Wavelength [nm]");
    EXPECT_EQ(chart->yAxis->label(), "Count");
}

TEST_F(PlotTest, AutomaticAxesFitTheData) {
    // Each plot rescales both axes to the data's extremes, for example y from 100 to 3000.
    plot.doPlot({1510, 1520, 1530}, {100, 3000, 200});
    EXPECT_EQ(chart->graph(0)->data()->size(), 3);
    EXPECT_EQ(chart->xAxis->range(), QCPRange(1510, 1530));
    EXPECT_EQ(chart->yAxis->range(), QCPRange(100, 3000));
    plot.doPlot({1540, 1590}, {-5, 5});
    EXPECT_EQ(chart->xAxis->range(), QCPRange(1540, 1590));
    EXPECT_EQ(chart->yAxis->range(), QCPRange(-5, 5));
}

// Without configurePlot there is no graph to draw into, yet the data is kept, which the enabled
// save button shows.
TEST(PlotWithoutConfiguration, KeepsTheDataWithoutDrawing) {
    AdvancedPlot plot;
    plot.doPlot({1, 2}, {3, 4});
    EXPECT_EQ(plot.findChild<QCustomPlot*>()->graphCount(), 0);
    EXPECT_TRUE(button(&plot, "Save &data")->isEnabled());
}

// ---------------------------------------------------------------------------
// Peak marks and sensor bands

template <class Item>
QVector<Item*> itemsOf(QCustomPlot* chart, bool visibleOnly) {
    // qobject_cast filters out items of other kinds, and hidden items are skipped only when
    // visibleOnly is set.
    QVector<Item*> items;
    for (int i = 0; i < chart->itemCount(); ++i) {
        auto* item = qobject_cast<Item*>(chart->item(i));
        if (item && (!visibleOnly || item->visible())) items.append(item);
    }
    return items;
}

// Each mark sits on the drawn curve at its peak and follows the curve to
// later spectra; fewer peaks hide the extra marks; the marks never move the
// fitted axes; a second configurePlot keeps them.
TEST_F(PlotTest, PeakMarksSitOnTheCurveAndFollowIt) {
    QVector<double> x, y;
    spectrum(x, y);
    plot.doPlot(x, y);
    // The fitted ranges are kept so the test can show that adding marks does not rescale the axes.
    const QCPRange fittedX = chart->xAxis->range(), fittedY = chart->yAxis->range();
    // x[10] lies exactly on a sample, so its mark's height must equal y[10]. 1525.3 falls between
    // samples near a peak top, so its height exceeds 20000.
    plot.setPeakMarks({1525.3, 1556.2, x[10]});
    auto marks = itemsOf<QCPItemTracer>(chart, true);
    ASSERT_EQ(marks.size(), 3);
    EXPECT_DOUBLE_EQ(marks[0]->position->coords().x(), 1525.3);
    EXPECT_GT(marks[0]->position->coords().y(), 20000.0) << "at the top of the peak";
    EXPECT_DOUBLE_EQ(marks[2]->position->coords().y(), y[10]) << "on a data point exactly";
    EXPECT_EQ(chart->xAxis->range(), fittedX);
    EXPECT_EQ(chart->yAxis->range(), fittedY);

    // Halving every count moves the marks down with the curve and halves the fitted y range.
    QVector<double> lower = y;
    for (double& v : lower) v /= 2;
    plot.doPlot(x, lower);
    EXPECT_NEAR(marks[2]->position->coords().y(), y[10] / 2, 1e-9);
    EXPECT_EQ(chart->yAxis->range(), QCPRange(fittedY.lower / 2, fittedY.upper / 2));

    // Fewer peaks hide the surplus marks, configurePlot leaves them in place, and an empty list
    // hides them all. Four marks after three existed leaves exactly four items, so earlier tracers
    // are reused.
    plot.setPeakMarks({1541.8});
    marks = itemsOf<QCPItemTracer>(chart, true);
    ASSERT_EQ(marks.size(), 1);
    EXPECT_DOUBLE_EQ(marks[0]->position->coords().x(), 1541.8);
    plot.configurePlot("Wavelength [nm]", "Count", true);
    EXPECT_EQ(itemsOf<QCPItemTracer>(chart, true).size(), 1);
    plot.setPeakMarks({});
    EXPECT_TRUE(itemsOf<QCPItemTracer>(chart, true).isEmpty());
    plot.setPeakMarks({1525.3, 1541.8, 1556.2, 1571.9});
    EXPECT_EQ(itemsOf<QCPItemTracer>(chart, false).size(), 4) << "mark items are reused";
    // With no curve to sit on, every mark is hidden.
    plot.doPlot({}, {});
    EXPECT_TRUE(itemsOf<QCPItemTracer>(chart, true).isEmpty()) << "no curve, no marks";
}

// Marks set without a redraw followed by doPlot cost one redraw, not two;
// marks set alone are drawn on the next turn of the event loop.
TEST_F(PlotTest, MarksBeforeAPlotAreDrawnWithIt) {
    QVector<double> x, y;
    spectrum(x, y);
    plot.doPlot(x, y);
    // Lets any pending redraw finish before redraws are counted.
    QCoreApplication::processEvents();
    int redraws = 0;
    QObject::connect(chart, &QCustomPlot::afterReplot, [&] { ++redraws; });

    // With false, setting the marks does not redraw, so the doPlot that follows draws them in its
    // single redraw.
    plot.setPeakMarks({1525.3, 1556.2}, false);
    plot.doPlot(x, y);
    // Two turns of the event loop let any queued second replot run, so a count of 1 is conclusive.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(itemsOf<QCPItemTracer>(chart, true).size(), 2);

    // By default the redraw is queued, so the count changes only after the next turn of the event
    // loop.
    plot.setPeakMarks({1525.3});
    EXPECT_EQ(redraws, 1) << "queued";
    QCoreApplication::processEvents();
    EXPECT_EQ(redraws, 2);
}

// Each sensor's band is shaded behind the curve across the whole height,
// with its name at the top; bands outside the data do not widen the axes;
// a new table replaces the bands and an empty one removes them.
TEST_F(PlotTest, SensorBandsAreShadedWithTheirNames) {
    // Band b lies beyond the spectrum's 1509 to 1596.78 nm span to show that bands do not widen
    // the axes.
    SensorTable table;
    Sensor a, b;
    a.name = "strain";
    a.lowNm = 1524.0;
    a.highNm = 1526.5;
    b.name = "T";
    b.lowNm = 1600.0;  // beyond the data
    b.highNm = 1601.0;
    // assign returns an empty string when the table is accepted.
    ASSERT_EQ(table.assign({a, b}), QString());
    QVector<double> x, y;
    spectrum(x, y);
    plot.setSensorBands(table);
    plot.doPlot(x, y);
    // The x range stays at the data's span even though band b lies at 1600 nm.
    EXPECT_EQ(chart->xAxis->range(), QCPRange(x.first(), x.last()));

    const auto rects = itemsOf<QCPItemRect>(chart, true);
    const auto texts = itemsOf<QCPItemText>(chart, true);
    ASSERT_EQ(rects.size(), 2);
    ASSERT_EQ(texts.size(), 2);
    // A band spans its wavelengths in x, and in y it spans 0 to 1 as a ratio of the axis
    // rectangle, so it covers the full height at any zoom. It sits on the grid layer, below the
    // graph's layer.
    EXPECT_EQ(rects[0]->topLeft->coords(), QPointF(1524.0, 0.0));
    EXPECT_EQ(rects[0]->bottomRight->coords(), QPointF(1526.5, 1.0));
    EXPECT_EQ(rects[0]->topLeft->typeY(), QCPItemPosition::ptAxisRectRatio);
    EXPECT_EQ(rects[0]->layer()->name(), "grid") << "drawn behind the curve";
    EXPECT_LT(rects[0]->layer()->index(), chart->graph(0)->layer()->index());
    EXPECT_EQ(texts[0]->text(), "strain");
    // The name is centred on the band: (1524 + 1526.5) / 2 = 1525.25.
    EXPECT_DOUBLE_EQ(texts[0]->position->coords().x(), 1525.25);
    EXPECT_EQ(texts[1]->text(), "T");
    // The band's pixels are tinted on screen.
    chart->replot();
    const QImage image = chart->toPixmap(chart->width(), chart->height()).toImage();
    const int inBand = static_cast<int>(chart->xAxis->coordToPixel(1525.0));
    const int outside = static_cast<int>(chart->xAxis->coordToPixel(1535.0));
    const int row = static_cast<int>(chart->yAxis->coordToPixel(chart->yAxis->range().upper * 0.8));
    EXPECT_NE(image.pixelColor(inBand, row), image.pixelColor(outside, row));
    saveScreenshot(&plot, "advancedplot_marks.png");

    // A new table replaces the old bands rather than adding to them, and an empty table removes
    // the items entirely, not just hides them.
    Sensor c = a;
    c.name = "only";
    ASSERT_EQ(table.assign({c}), QString());
    plot.setSensorBands(table);
    EXPECT_EQ(itemsOf<QCPItemRect>(chart, false).size(), 1);
    ASSERT_EQ(itemsOf<QCPItemText>(chart, false).size(), 1);
    EXPECT_EQ(itemsOf<QCPItemText>(chart, false)[0]->text(), "only");
    plot.setSensorBands(SensorTable());
    EXPECT_TRUE(itemsOf<QCPItemRect>(chart, false).isEmpty());
    EXPECT_TRUE(itemsOf<QCPItemText>(chart, false).isEmpty());
}

// ---------------------------------------------------------------------------
// Saving the data

TEST_F(PlotTest, SavedDataHaveOneLinePerPointInTheStreamsNumberFormat) {
    struct Case {
        const char* what;
        QVector<double> x, y;
        const char* expected;
    };
    // Each point is written as "x y" followed by a newline, with six significant digits. So
    // 1596.345 becomes 1596.35, 1234567 becomes 1.23457e+06, and 1509.0001 becomes 1509.
    const Case cases[] = {
        {"two points", {1509.77, 1596.345}, {2716, 3706}, "1509.77 2716\n1596.35 3706\n"},
        {"six significant digits",
         {1557.191, 1557.0},
         {30735, 1234567},
         "1557.19 30735\n1557 1.23457e+06\n"},
        {"small and negative",
         {1509.0001, 1510.5},
         {-12.25, 0.000012345},
         "1509 -12.25\n1510.5 1.2345e-05\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The paths have no extension, and the check below shows that saving does not add ".txt".
        const QString path = dir.filePath(QString("data%1").arg(n++));
        plot.doPlot(c.x, c.y);
        saveData(path);
        EXPECT_EQ(readAll(path), QByteArray(c.expected));
        EXPECT_FALSE(QFile::exists(path + ".txt")) << "no extension is added";
    }
}

TEST_F(PlotTest, SavingOverAnExistingFileReplacesIt) {
    const QString path = dir.filePath("old.txt");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'z'));
    }
    plot.doPlot({1, 2}, {3, 4});
    // The file dialog asks before it replaces a file.
    ModalAnswerer<QMessageBox> confirm([](QMessageBox* box) {
        box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
    });
    saveData(path);
    EXPECT_TRUE(confirm.wasAnswered());
    EXPECT_EQ(readAll(path), QByteArray("1 3\n2 4\n"));
}

TEST_F(PlotTest, CancellingTheFileDialogsSavesNothing) {
    plot.doPlot({1, 2}, {3, 4});
    // An empty path cancels each dialog, so the temporary directory must stay empty.
    saveData(QString());
    saveImage(QString());
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(PlotTest, AnUnwritableFileIsNotCreatedAndNoMessageBoxAppears) {
    plot.doPlot({1, 2}, {3, 4});
    // A name inside a regular file cannot be opened even by root.
    const QString blocker = dir.filePath("plain");
    {
        // Creates an empty regular file, so that a path under it cannot be created.
        QFile plain(blocker);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    const QString path = blocker + "/data.txt";
    // Any message box would be rejected and recorded, so wasAnswered reports whether one appeared.
    ModalAnswerer<QMessageBox> unexpected([](QMessageBox* box) { box->reject(); });
    saveData(path);
    EXPECT_FALSE(unexpected.wasAnswered());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(readAll(blocker), QByteArray());
    // A failed save leaves the button enabled for another try.
    EXPECT_TRUE(btnSaveData->isEnabled());
}

QStringList warnings;

// Keeps only warnings, so debug or info output does not disturb the count of matching messages.
void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg) warnings.append(message);
}

TEST_F(PlotTest, AFailedWriteIsLoggedNotShown) {
    plot.doPlot({1, 2}, {3, 4});
    warnings.clear();
    // The handler is restored straight after saving, so later output goes to the usual handler.
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    // /dev/full opens but refuses every write, like a full disk.
    ModalAnswerer<QMessageBox> confirm(
        [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    // The confirmation box is answered because /dev/full already exists.
    saveData("/dev/full");
    qInstallMessageHandler(previous);
    EXPECT_TRUE(confirm.wasAnswered()) << "the file dialog asks before replacing a file";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Exactly one warning must name both the data and the path.
    EXPECT_TRUE(warnings.filter("Could not save data to /dev/full").size() == 1)
        << warnings.join('\n').toStdString();
}

TEST_F(PlotTest, AFileThatCannotBeOpenedIsLoggedNotShown) {
    plot.doPlot({1, 2}, {3, 4});
    // A name inside a regular file cannot be opened even by root.
    const QString blocker = dir.filePath("plain");
    {
        QFile plain(blocker);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    // The case name doubles as the word in the expected warning, "Could not save data to" or
    // "Could not save image to".
    struct Case {
        const char* what;
        QString path;
        std::function<void(const QString&)> save;
    };
    const Case cases[] = {
        {"data", blocker + "/data.txt", [this](const QString& path) { saveData(path); }},
        {"image", blocker + "/chart.pdf", [this](const QString& path) { saveImage(path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
        ModalAnswerer<QMessageBox> unexpected([](QMessageBox* box) { box->reject(); });
        c.save(c.path);
        qInstallMessageHandler(previous);
        EXPECT_FALSE(unexpected.wasAnswered());
        EXPECT_FALSE(QFile::exists(c.path));
        EXPECT_EQ(warnings.filter(QString("Could not save %1 to %2").arg(c.what, c.path)).size(), 1)
            << warnings.join('\n').toStdString();
    }
}

// ---------------------------------------------------------------------------
// Saving the image

TEST_F(PlotTest, ImageIsAPdfOfTheChartsOnScreenSize) {
    QVector<double> x, y;
    spectrum(x, y);
    plot.doPlot(x, y);
    const QString path = dir.filePath("chart.pdf");
    saveImage(path);
    // A PDF file starts with "%PDF". A copy is placed in the screenshot folder alongside the PNG.
    const QByteArray pdf = readAll(path);
    ASSERT_TRUE(pdf.startsWith("%PDF")) << "no PDF written";
    QFile::remove(screenshotDir() + "/advancedplot.pdf");
    QFile::copy(path, screenshotDir() + "/advancedplot.pdf");
    // The page is the chart's on-screen size: "/MediaBox [0 0 width height]".
    const int box = pdf.indexOf("/MediaBox [");
    ASSERT_GE(box, 0);
    const QList<QByteArray> corners =
        pdf.mid(box + 11, pdf.indexOf(']', box) - box - 11).simplified().split(' ');
    ASSERT_EQ(corners.size(), 4);
    EXPECT_NEAR(corners[2].toDouble(), chart->width(), 1.0);
    EXPECT_NEAR(corners[3].toDouble(), chart->height(), 1.0);
    // The PDF is written with an empty title and creator.
    EXPECT_TRUE(pdf.contains("/Title ()"));
    EXPECT_TRUE(pdf.contains("/Creator ()"));
    ASSERT_FALSE(saveScreenshot(&plot, "advancedplot.png").isEmpty());
}

// ---------------------------------------------------------------------------
// Range dialog through the plot

struct RangeInput {
    bool autoX;
    double fromX, toX;
    bool autoY;
    double fromY, toY;
};

// Fills the dialog like a user: sets each check box by clicking it when its
// state differs, then types the four values.
void fill(RangeDialog* dialog, const RangeInput& in) {
    // Clicks 4 pixels from the left, at mid height, only when the state differs, so the click
    // toggles the box the way a user's would.
    auto setBox = [&](const char* name, bool on) {
        auto* box = child<QCheckBox>(dialog, name);
        if (box->isChecked() != on)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
        EXPECT_EQ(box->isChecked(), on) << name;
    };
    auto type = [&](const char* name, double value) {
        auto* spin = child<QDoubleSpinBox>(dialog, name);
        // A disabled spin box ignores keys, so its value is set directly.
        if (!spin->isEnabled()) {
            spin->setValue(value);
            return;
        }
        spin->selectAll();
        // Typed with two decimals to match the spin boxes' precision.
        QTest::keyClicks(spin, QString::number(value, 'f', 2));
        EXPECT_DOUBLE_EQ(spin->value(), value) << name;
    };
    setBox("auto_x", in.autoX);
    setBox("auto_y", in.autoY);
    type("from_x", in.fromX);
    type("to_x", in.toX);
    type("from_y", in.fromY);
    type("to_y", in.toY);
}

void press(RangeDialog* dialog, QDialogButtonBox::StandardButton which) {
    child<QDialogButtonBox>(dialog, "buttonBox")->button(which)->click();
}

TEST_F(PlotTest, AcceptedRangesApplyAtOnceAndToLaterSpectra) {
    QVector<double> x, y;
    spectrum(x, y);
    plot.doPlot(x, y);
    const QCPRange fittedY = chart->yAxis->range();

    // The dialog opens with automatic x and the stored 0 to 1 range, not the fitted one. Accepting
    // a fixed 1540 to 1560 x range applies at once, while automatic y keeps the fitted range.
    ModalAnswerer<RangeDialog> answer([](RangeDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Range");
        EXPECT_TRUE(child<QCheckBox>(dialog, "auto_x")->isChecked());
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "from_x")->value(), 0.0);
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "to_x")->value(), 1.0);
        fill(dialog, {false, 1540, 1560, true, 0, 1});
        EXPECT_FALSE(saveScreenshot(dialog, "rangedialog.png").isEmpty());
        press(dialog, QDialogButtonBox::Ok);
    });
    QTest::mouseClick(btnRange, Qt::LeftButton);
    ASSERT_TRUE(answer.wasAnswered());
    EXPECT_EQ(chart->xAxis->range(), QCPRange(1540, 1560));
    EXPECT_EQ(chart->yAxis->range(), fittedY);

    // The fixed x range survives a new spectrum, while the automatic y axis refits to 1 to 2.
    plot.doPlot({1500, 1600}, {1, 2});
    EXPECT_EQ(chart->xAxis->range(), QCPRange(1540, 1560)) << "fixed for later spectra";
    EXPECT_EQ(chart->yAxis->range(), QCPRange(1, 2));

    // Reopening shows the stored fixed range. Turning automatic back on refits x to the latest
    // data, 1500 to 1600.
    ModalAnswerer<RangeDialog> back([](RangeDialog* dialog) {
        EXPECT_FALSE(child<QCheckBox>(dialog, "auto_x")->isChecked());
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "from_x")->value(), 1540.0);
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "to_x")->value(), 1560.0);
        fill(dialog, {true, 1540, 1560, true, 0, 1});
        press(dialog, QDialogButtonBox::Ok);
    });
    QTest::mouseClick(btnRange, Qt::LeftButton);
    ASSERT_TRUE(back.wasAnswered());
    EXPECT_EQ(chart->xAxis->range(), QCPRange(1500, 1600)) << "automatic again";
}

TEST_F(PlotTest, CancelledDialogChangesNothing) {
    plot.doPlot({1510, 1520}, {5, 50});
    // Cancelling after changing every field leaves the axes as fitted, and the next dialog shows
    // the earlier flags and ranges.
    ModalAnswerer<RangeDialog> answer([](RangeDialog* dialog) {
        fill(dialog, {false, 1540, 1560, false, -3, 3});
        press(dialog, QDialogButtonBox::Cancel);
    });
    QTest::mouseClick(btnRange, Qt::LeftButton);
    ASSERT_TRUE(answer.wasAnswered());
    EXPECT_EQ(chart->xAxis->range(), QCPRange(1510, 1520));
    EXPECT_EQ(chart->yAxis->range(), QCPRange(5, 50));

    ModalAnswerer<RangeDialog> again([](RangeDialog* dialog) {
        EXPECT_TRUE(child<QCheckBox>(dialog, "auto_x")->isChecked()) << "flags unchanged";
        EXPECT_TRUE(child<QCheckBox>(dialog, "auto_y")->isChecked());
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "from_x")->value(), 0.0) << "ranges unchanged";
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "to_y")->value(), 1.0);
        dialog->reject();
    });
    QTest::mouseClick(btnRange, Qt::LeftButton);
    ASSERT_TRUE(again.wasAnswered());
}

// ---------------------------------------------------------------------------
// Range dialog on its own

struct DialogCase {
    const char* what;
    RangeInput input;
    QDialogButtonBox::StandardButton pressed;
    int result;
    QCPRange x, y;  // written back
    bool autoX, autoY;
};

TEST(RangeDialogExec, WritesBackOnlyWhenAccepted) {
    const QCPRange startX(10, 20);
    const QCPRange startY(-1, 1);
    // exec writes back only when the dialog is accepted, and returns 1 then or 0 on cancel.
    // Reversed bounds are put in order, so 1560 to 1540 gives 1540 to 1560. Typed values are kept
    // even for automatic axes.
    const DialogCase cases[] = {
        {"accepted",
         {false, 1540, 1560, false, 0, 4000},
         QDialogButtonBox::Ok,
         1,
         QCPRange(1540, 1560),
         QCPRange(0, 4000),
         false,
         false},
        {"reverse order",
         {false, 1560, 1540, false, 4000, -4000},
         QDialogButtonBox::Ok,
         1,
         QCPRange(1540, 1560),
         QCPRange(-4000, 4000),
         false,
         false},
        {"values kept for automatic axes",
         {true, 1, 2, true, 3, 4},
         QDialogButtonBox::Ok,
         1,
         QCPRange(1, 2),
         QCPRange(3, 4),
         true,
         true},
        {"limits and two decimals",
         {false, -10000000, 10000000, false, 0.25, 7.75},
         QDialogButtonBox::Ok,
         1,
         QCPRange(-10000000, 10000000),
         QCPRange(0.25, 7.75),
         false,
         false},
        {"cancelled",
         {false, 1540, 1560, true, 5, 6},
         QDialogButtonBox::Cancel,
         0,
         startX,
         startY,
         false,
         true},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.what);
        // These start values, shown as 10 and 1 in the dialog, are what a cancelled case must
        // leave untouched.
        QCPRange x = startX;
        QCPRange y = startY;
        bool autoX = false;
        bool autoY = true;
        RangeDialog dialog;
        ModalAnswerer<RangeDialog> answer([&](RangeDialog* shown) {
            EXPECT_EQ(shown, &dialog);
            EXPECT_EQ(child<QDoubleSpinBox>(shown, "from_x")->value(), 10.0);
            EXPECT_EQ(child<QDoubleSpinBox>(shown, "to_y")->value(), 1.0);
            fill(shown, c.input);
            press(shown, c.pressed);
        });
        const int result = dialog.exec(x, autoX, y, autoY);
        ASSERT_TRUE(answer.wasAnswered());
        EXPECT_EQ(result, c.result);
        EXPECT_DOUBLE_EQ(x.lower, c.x.lower);
        EXPECT_DOUBLE_EQ(x.upper, c.x.upper);
        EXPECT_DOUBLE_EQ(y.lower, c.y.lower);
        EXPECT_DOUBLE_EQ(y.upper, c.y.upper);
        EXPECT_EQ(autoX, c.autoX);
        EXPECT_EQ(autoY, c.autoY);
    }
}

TEST(RangeDialogForm, AutomaticBoxesDisableTheirRowsAndTabOrderIsByAxis) {
    RangeDialog dialog;
    EXPECT_EQ(dialog.size(), QSize(356, 156));
    showActive(&dialog);
    auto* autoX = child<QCheckBox>(&dialog, "auto_x");
    auto* autoY = child<QCheckBox>(&dialog, "auto_y");
    ASSERT_TRUE(autoX && autoY);
    EXPECT_EQ(autoX->text(), "&Automatic");
    EXPECT_FALSE(autoX->isChecked());
    EXPECT_FALSE(autoY->isChecked());
    EXPECT_EQ(child<QGroupBox>(&dialog, "groupBox")->title(), "X axis");
    EXPECT_EQ(child<QGroupBox>(&dialog, "groupBox_2")->title(), "Y Axis");

    // Checking a row's automatic box disables its two spin boxes and both labels, and unchecking
    // enables them again.
    const std::pair<QCheckBox*, std::vector<const char*>> rows[] = {
        {autoX, {"from_x", "to_x", "label", "label_2"}},
        {autoY, {"from_y", "to_y", "label_4", "label_3"}}};
    for (const auto& row : rows) {
        for (bool checked : {true, false}) {
            row.first->setChecked(checked);
            for (const char* name : row.second) {
                EXPECT_EQ(child<QWidget>(&dialog, name)->isEnabled(), !checked)
                    << name << " with " << row.first->objectName().toStdString() << " " << checked;
            }
        }
    }
    const char* const buddies[][3] = {{"label", "from_x", "&From"},
                                      {"label_2", "to_x", "&To"},
                                      {"label_4", "from_y", "&From"},
                                      {"label_3", "to_y", "&To"}};
    for (const auto& b : buddies) {
        auto* label = child<QLabel>(&dialog, b[0]);
        EXPECT_EQ(label->text(), b[2]);
        EXPECT_EQ(label->buddy(), child<QWidget>(&dialog, b[1])) << b[0];
        auto* spin = child<QDoubleSpinBox>(&dialog, b[1]);
        EXPECT_EQ(spin->decimals(), 2);
        EXPECT_EQ(spin->minimum(), -10000000.0);
        EXPECT_EQ(spin->maximum(), 10000000.0);
    }

    // Tab walks the x axis, then the y axis, then the buttons.
    const char* const order[] = {"auto_x", "from_x", "to_x",     "auto_y",
                                 "from_y", "to_y",   "buttonBox"};
    // Both boxes are unchecked so every spin box is enabled and reachable by Tab.
    autoX->setChecked(false);
    autoY->setChecked(false);
    autoX->setFocus();
    for (size_t i = 1; i < std::size(order); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* expected = child<QWidget>(&dialog, order[i]);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        // Focus may land on a button inside the button box, so a descendant of the expected widget
        // also counts.
        EXPECT_TRUE(focus == expected || expected->isAncestorOf(focus))
            << "Tab after " << order[i - 1] << " went to " << focus->objectName().toStdString();
    }
}

}  // namespace
