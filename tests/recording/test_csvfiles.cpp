// The CSV field writer and every CSV the recorder writes: names that need
// quoting come out as one RFC 4180 field, names that do not keep the bytes
// they always had, and the sensor table reads back what it wrote.

#include <gtest/gtest.h>

#include <QStringList>
#include <cmath>

#include "alarmmonitor.h"
#include "csvfield.h"
#include "sensorlog.h"
#include "sensors.h"

namespace {

struct FieldCase {
    const char* name;
    QByteArray field;
    QByteArray written;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class CsvFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CsvFieldTest, WrittenAsOneFieldAndReadBack) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(csvField(c.field), c.written);
    EXPECT_EQ(csvField(QString::fromUtf8(c.field)).toUtf8(), c.written);
    // Between two other fields, read back as the field alone.
    EXPECT_EQ(splitCsvLine(QString::fromUtf8("a," + c.written + ",b"), false),
              (QStringList{"a", QString::fromUtf8(c.field), "b"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvFieldTest,
    ::testing::Values(FieldCase{"plain", "strain 1 [ue]", "strain 1 [ue]"},
                      FieldCase{"empty", "", ""},
                      FieldCase{"utf8", "Dehnung \xc3\xa4", "Dehnung \xc3\xa4"},
                      FieldCase{"comma", "a,b", "\"a,b\""},
                      FieldCase{"quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
                      FieldCase{"lineFeed", "a\nb", "\"a\nb\""},
                      FieldCase{"carriageReturn", "a\rb", "\"a\rb\""},
                      FieldCase{"onlyQuote", "\"", "\"\"\"\""}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

struct SplitCase {
    const char* name;
    QString line;
    bool trimmed;
    QStringList fields;
};

TEST(SplitCsvLine, QuotedFieldsAndFieldsAsTheyAre) {
    const SplitCase cases[] = {
        {"unquoted", "a, b ,c", false, {"a", " b ", "c"}},
        {"trimmed", "a, b ,c", true, {"a", "b", "c"}},
        // Quotes inside an unquoted field are text, as files before quoting had them.
        {"innerQuotes", "a\"b,c\"", true, {"a\"b", "c\""}},
        {"blanksAroundQuotes", " \" x \" ,y", true, {" x ", "y"}},
        {"emptyFields", ",,", false, {"", "", ""}},
        {"quotedEmpty", "\"\",a", false, {"", "a"}},
        {"quotedComma", "\"a,b\",c", true, {"a,b", "c"}},
        // Not a whole quoted field: taken as it is, up to the next comma.
        {"unterminated", "\"a,b", true, {"\"a", "b"}},
        {"textAfterQuote", "\"a\"b,c", true, {"\"a\"b", "c"}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(splitCsvLine(c.line, c.trimmed), c.fields) << c.name;
}

// Each sensor in a band of its own: 1530 nm + 5 nm * band.
Sensor sensor(int band, const QString& name, const QString& compensator = QString()) {
    Sensor s;
    s.name = name;
    s.lowNm = 1530.0 + 5 * band;
    s.highNm = s.lowNm + 5.0;
    s.unit = SensorUnit::Microstrain;
    s.compensator = compensator;
    s.alarmHigh = 800.0;
    return s;
}

// A sensor name may hold a double quote (not a comma, not a line end).
const QString kQuoted = QStringLiteral("gauge \"A\"");

TEST(CsvFiles, EventsLineQuotesTheSensorNameOnlyWhenNeeded) {
    AlarmEvent event;
    event.utcMs = 1800000000000;
    event.event = AlarmKind::High;
    event.value = 812.3;
    event.limit = 800.0;
    event.sensor = QStringLiteral("strain1");
    EXPECT_EQ(AlarmMonitor::eventLine(event, SensorUnit::Microstrain),
              "2027-01-15T08:00:00.000Z,strain1,high,812.300,800.000\n")
        << "a plain name changed the line";

    event.sensor = kQuoted;
    const QByteArray line = AlarmMonitor::eventLine(event, SensorUnit::Microstrain);
    EXPECT_EQ(splitCsvLine(QString::fromUtf8(line.chopped(1)), false),
              (QStringList{"2027-01-15T08:00:00.000Z", kQuoted, "high", "812.300", "800.000"}));
}

TEST(CsvFiles, SensorsHeaderQuotesTheNames) {
    SensorTable table;
    ASSERT_EQ(table.assign({sensor(0, "plain"), sensor(1, kQuoted)}), QString());
    const QByteArray header = SensorLog::headerLine(table, true);
    EXPECT_EQ(header,
              "time_ms,utc,plain [ue],plain u [ue],\"gauge \"\"A\"\" [ue]\",\"gauge \"\"A\"\" u "
              "[ue]\"");
}

TEST(CsvFiles, SensorTableWithQuotedNamesReadsBackWhatItWrote) {
    SensorTable table;
    ASSERT_EQ(table.assign({sensor(0, "plain"), sensor(1, kQuoted), sensor(2, "c", kQuoted)}),
              QString());
    const QString text = table.toText();
    EXPECT_TRUE(text.contains("\nplain,1530,1535,ue,,,,,800,\n")) << "a plain line changed";
    EXPECT_TRUE(text.contains("\n\"gauge \"\"A\"\"\",1535,")) << text.toStdString();
    EXPECT_TRUE(text.contains(",\"gauge \"\"A\"\"\",,800,\n")) << "the compensator";
    SensorTable back;
    ASSERT_EQ(SensorTable::parse(text, back), QString());
    EXPECT_TRUE(back == table);

    // Unquoted quotes, as files had them before, still read as text, a name
    // that starts with one included.
    const QString header = QLatin1String(SensorTable::HEADER) + '\n';
    ASSERT_EQ(SensorTable::parse(header + "a\"b,1530,1535,nm,,,\n", back), QString());
    EXPECT_EQ(back.sensors().value(0).name, "a\"b");
    ASSERT_EQ(SensorTable::parse(header + "\"ab,1530,1535,nm,,,\n", back), QString());
    EXPECT_EQ(back.sensors().value(0).name, "\"ab");
    EXPECT_EQ(SensorTable::parse(header + "\"a,b\",1530,1535,nm,,,\n", back),
              "line 2: name \"a,b\" contains a comma");
}

}  // namespace
