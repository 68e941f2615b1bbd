#include <gtest/gtest.h>

#include "testText.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lines/lineWords.h"

namespace {

// The reference: the general tokenizer and converter on an exact-size copy.
LineWords referenceWords(const std::string& line) {
    std::vector<char> bytes(line.begin(), line.end());
    bytes.push_back('\0');
    LineWords words;
    convertWords(tokenizeLine(bytes.data(), line.size()), words);
    return words;
}

// readLineWords on a copy followed by padding that starts with `padding`,
// so a path that reads past the line's end and fails to mask it shows.
LineWords paddedWords(const std::string& line, const std::string& padding, RepeatedWords* repeats) {
    std::vector<char> bytes(line.begin(), line.end());
    for (size_t i = 0; i < kLinePadding + 1; ++i) bytes.push_back(padding.empty() ? '7' : padding[i % padding.size()]);
    LineWords words;
    readLineWords(bytes.data(), line.size(), words, repeats);
    return words;
}

// `repeats`: the words the lines before left, which must change nothing.
void expectSameWords(const std::string& line, const std::string& padding, RepeatedWords* repeats = nullptr) {
    const LineWords expected = referenceWords(line);
    const LineWords actual = paddedWords(line, padding, repeats);
    if (std::memcmp(&expected, &actual, sizeof expected) != 0) {
        ADD_FAILURE() << "line \"" << printable(line) << "\" padding \"" << printable(padding) << "\": present "
                      << expected.present << "/" << actual.present << ", g " << expected.g << "/" << actual.g
                      << ", m " << expected.m << "/" << actual.m << ", x " << expected.x << "/" << actual.x
                      << ", y " << expected.y << "/" << actual.y << ", s " << expected.s << "/" << actual.s
                      << ", f " << expected.f << "/" << actual.f;
    }
}

}  // namespace

// Every byte pattern the quick path treats specially: blanks between words,
// before the first word and inside a text, line feeds, repeats, upper case,
// bytes before the first letter, texts reaching the line's end, lines at and
// around the 16- and 64-byte loads, and non-ASCII bytes.
TEST(LineWords, SameValuesAsTokenizingThenConverting) {
    const std::string lines[] = {
        "G1 X0.100 S430", "g1x0.1s430", "G1 X2.5556 Y6.5697 S800 F1500", "  G0 X1", "G1  X1   Y2 ",
        "X1 0", "G1 X1 Y2 .5", "x 1", "G1\nX2", "X1X2X3", "M3 S1000", "G92", "(comment) G1 X5", "; X9 Y9",
        "G1 X-0.000 Y+.5", "G1 X1e3", "G1 XNAN YINF", "G1 X1\tY2", "g25 u7 v-1", "G1 Xé5", "\xff\x80G1X1",
        "G90 ; comment", "Y", "G", "ZZZZ", std::string(15, 'X'), std::string(16, '1') + "X2",
        "G1 X" + std::string(12, '9'), "G1 X123456789.123456789 Y1", "G1 X" + std::string(60, '1'),
        "G1 X" + std::string(61, '2'), "G1 X" + std::string(70, '3'), std::string(63, ' ') + "X", std::string(64, ' ') + "X",
    };
    for (const std::string& line : lines) {
        for (const char* padding : {"", "0123456789", ".5e9", " X1", "-"}) expectSameWords(line, padding);
    }
}

TEST(LineWords, RandomLinesMatchTheGeneralPath) {
    const std::vector<std::string> pieces = {"G", "g", "X", "y", "S", "F", "M", "u", "V", "r", "1", "0", "25",
                                             "-", "+", ".", "e", "E", "3.14159", " ", "  ", "\n", "\t", ";",
                                             "(", "Z", "A", "n", "i", "\xc3\xa9", "999999999999", "0.000001"};
    std::mt19937 random(11);
    for (int n = 0; n < 200000; ++n) {
        std::string line;
        const int count = static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i) line += pieces[random() % pieces.size()];
        expectSameWords(line, n % 2 ? "5" : ".e");
    }
}

// Power and feed words that repeat the line before, or nearly: a shorter or
// longer text with the same start, other bytes after the text, a sign, a
// point, an empty text, texts of 8 and 9 bytes, both letters with one text,
// a letter twice in a line. Then random lines, all with one reader's words.
TEST(LineWords, RepeatedPowerAndFeedWordsKeepTheirValues) {
    const std::string lines[] = {
        "G1 X1 S850 F1500", "G1 X2 S850 F1500", "G1 X3 S85 F150", "G1 X4 S850 F1500", "G1 X5 S8500 F15000",
        "G1 S850", "G1 S850X1", "G1 S-850 F-1500", "G1 S+850", "G1 S850.", "G1 S850.0", "G1 S", "G1 S F",
        "G1 S12345678 F87654321", "G1 S12345678", "G1 S123456789 F123456789", "G1 S123456789", "g1 s850 f1500",
        "G1 F850 S850", "G1 S850 S851", "G1 S851 S850", "G1 S1e3", "G1 S1e3 F1e3", "G1 S.5", "G1 S0.5", "G1 Snan",
        "G1 S85", std::string("G1 S85\0", 7), "G1 S85",  // the same bytes but for a NUL
    };
    RepeatedWords repeats;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& line : lines) {
            for (const char* padding : {"", "0123456789", " X1"}) expectSameWords(line, padding, &repeats);
        }
    }
    const std::vector<std::string> pieces = {"S", "F", "s", "f", "X", "G1 ", "1", "0", "85", "-", ".", " ", "5e1"};
    std::mt19937 random(12);
    for (int n = 0; n < 100000; ++n) {
        std::string line;
        const int count = static_cast<int>(random() % 10);
        for (int i = 0; i < count; ++i) line += pieces[random() % pieces.size()];
        expectSameWords(line, n % 2 ? "5" : "0", &repeats);
    }
}
