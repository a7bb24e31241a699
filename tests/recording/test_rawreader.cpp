// The raw text reader's numbers: the lines the recorder writes are read a
// word at a time, every other shape number by number; both give the values a
// correctly rounded decimal conversion gives, and refuse the same lines.

#include <gtest/gtest.h>

#include <QByteArray>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "data.h"
#include "rawreader.h"

namespace {

// The two fields of a "wavelength count" line, converted by the C library.
void referenceValues(const std::string& line, double& wavelength, double& count) {
    char* rest = nullptr;
    wavelength = std::strtod(line.c_str(), &rest);
    count = std::strtod(rest, nullptr);
}

struct LineCase {
    const char* line;
    bool ok;
};

// Lines of the recorder's shape and near it. Each is followed in its block by
// longer lines, so that the word-at-a-time reading has the bytes it loads.
const LineCase LINES[] = {
    {"1509.770 3099", true},
    {"1509.770 0", true},
    {"1596.999 1234567", true},
    {"1509.770 12345678", true},
    {"1509.770 123456789012345", true},
    {"1509.770 -5", true},
    {"1509.770 12.5", true},
    {"1509.77 3099", true},
    {"999.123 5", true},
    {"-999.123 5", true},
    {"1509.770  3099", true},
    {" 1509.770 3099", true},
    {"1509.770 3099 ", true},
    {"1509.770 3099\r", true},
    {"1509.770\t3099", true},
    {"1509.770 1e3", true},
    {"1509.770 30a9", false},
    {"1509.7a0 3099", false},
    {"15/9.770 3099", false},
    {"1509:770 3099", false},
    {"1509.770 ", false},
    {"1509.770", false},
    {"1509.770 3099 7", false},
    {"1509.770 1e15", false},
    {"15\xb9" "9.770 3099", false},
    {"1509.770 3\xb9" "9", false},
};

TEST(RawReader, LinesGiveTheCorrectlyRoundedValuesOrAreRefused) {
    for (const LineCase& test : LINES) {
        const std::string line = test.line;
        const QByteArray block = QByteArray::fromStdString(line) +
                                 "\n1599000.000 1000000\n1599001.000 1000001\n\n";
        Data data;
        const RawBlockParse parse =
            parseRawBlock(block.constData(), block.constData() + block.size(), 3, data);
        EXPECT_EQ(parse.ok, test.ok) << line << ": " << (parse.error ? parse.error : "");
        EXPECT_EQ(parse.lines, 4) << line;
        if (!test.ok || !parse.ok) continue;
        double wavelength, count;
        referenceValues(line, wavelength, count);
        EXPECT_EQ(data.x[0], wavelength) << line;
        EXPECT_EQ(data.y[0], count) << line;
        EXPECT_EQ(data.x[1], 1599000.0);
        EXPECT_EQ(data.y[2], 1000001.0);
    }
}

TEST(RawReader, RandomRecorderLinesGiveTheCorrectlyRoundedValues) {
    std::mt19937 random{17};
    std::uniform_int_distribution<int> digits(1, 7);
    std::uniform_int_distribution<int> milli(0, 999);
    constexpr int POINTS = 2000;
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < POINTS; ++i) {
        // Increasing wavelengths of 4 integer digits and 3 decimals, counts of
        // 1 to 7 digits.
        char wavelength[16];
        std::snprintf(wavelength, sizeof wavelength, "%d.%03d", 1000 + 4 * i, milli(random));
        const int length = digits(random);
        std::string count = std::to_string(std::uniform_int_distribution<long>(
            length == 1 ? 0 : long(std::pow(10, length - 1)), long(std::pow(10, length)) - 1)(
            random));
        lines.push_back(std::string(wavelength) + " " + count);
        text += lines.back() + "\n";
    }
    text += "\n";
    Data data;
    const RawBlockParse parse = parseRawBlock(text.data(), text.data() + text.size(), POINTS, data);
    ASSERT_TRUE(parse.ok) << parse.error;
    for (int i = 0; i < POINTS; ++i) {
        double wavelength, count;
        referenceValues(lines[size_t(i)], wavelength, count);
        ASSERT_EQ(data.x[i], wavelength) << lines[size_t(i)];
        ASSERT_EQ(data.y[i], count) << lines[size_t(i)];
    }
}

}  // namespace
