/*
 * Runs the tokenizer on G-code-like lines and compares the resulting word table with expected
 * texts, numbers and slots. Each line is first copied into a writable buffer, because the table's
 * words point to text in that buffer and number reads may briefly write to the byte after a word.
 * The buffer must therefore outlive the table and every view read from it. The last test repeats
 * the checks on a line of several megabytes.
 */
#include <gtest/gtest.h>

#include "testText.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lines/tokenizer.h"
#include "wordReads.h"

namespace {

// A line in a buffer of its own with the writable byte after it.
struct LineBuffer {
    std::vector<char> bytes;
    explicit LineBuffer(const std::string& line) : bytes(line.begin(), line.end()) { bytes.push_back('\0'); }
    // The length passed leaves out the added terminator. The constructor has always pushed that
    // byte, so an empty line gives 0 and the subtraction can't wrap.
    WordTable tokenize() { return tokenizeLine(bytes.data(), bytes.size() - 1); }
};

// Copies the words out as strings, so the result no longer depends on the buffer. An absent letter
// gets no entry while a bare one maps to "", which keeps "G1" and "G1 X" apart.
std::map<char, std::string> entriesOf(const WordTable& table) {
    std::map<char, std::string> entries;
    for (char letter : kWordLetters) {
        if (hasWord(table, letter)) {
            entries[letter] = std::string(wordText(table, letter));
        }
    }
    return entries;
}

} // namespace

TEST(Tokenizer, WordTexts) {
    struct Case {
        std::string line;
        std::map<char, std::string> words;
    };
    // A letter without a slot doesn't end the word before it: "X10 Z5" gives x "10z5". A repeated
    // letter keeps its last text, so "GMG1" ends with g "1". Explicit string lengths keep embedded
    // nul bytes in the line.
    const Case cases[] = {
        {"G1X10Y-5.5", {{'g', "1"}, {'x', "10"}, {'y', "-5.5"}}},
        {"g1 x10 y-5.5", {{'g', "1"}, {'x', "10"}, {'y', "-5.5"}}},
        {"G1 X1 0", {{'g', "1"}, {'x', "10"}}},
        {"X10 X20", {{'x', "20"}}},
        {"G1 X", {{'g', "1"}, {'x', ""}}},
        {"GMG1", {{'g', "1"}, {'m', ""}}},
        {"G2 X10 Y5 I3 J4", {{'g', "2"}, {'x', "10"}, {'y', "5i3j4"}}},
        {"G2 X10 Y10 R5", {{'g', "2"}, {'x', "10"}, {'y', "10"}, {'r', "5"}}},
        {"G1 X10 Z5", {{'g', "1"}, {'x', "10z5"}}},
        {"G1 Z5 X10", {{'g', "1z5"}, {'x', "10"}}},
        {"G1 X10 E5", {{'g', "1"}, {'x', "10e5"}}},
        {"N10 G1 X5", {{'g', "1"}, {'x', "5"}}},
        {"; move to start", {{'m', "o"}, {'v', "eto"}, {'s', "ta"}, {'r', "t"}}},
        {"T1", {}},
        {" ", {}},
        {"G1 X10\t", {{'g', "1"}, {'x', "10\t"}}},
        {"G1\rX5\r", {{'g', "1\r"}, {'x', "5\r"}}},
        {"G1 X5\nY6", {{'g', "1"}, {'x', "5"}, {'y', "6"}}},
        {"F1S2M3U4V5R6", {{'f', "1"}, {'s', "2"}, {'m', "3"}, {'u', "4"}, {'v', "5"}, {'r', "6"}}},
        {"\x80" "G\xff" "X1\xC4" "Y", {{'g', "\xff"}, {'x', "1\xc4"}, {'y', ""}}},
        {std::string("\0G1\0X2\0", 7), {{'g', std::string("1\0", 2)}, {'x', std::string("2\0", 2)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line \"" + printable(c.line) + "\"");
        LineBuffer buffer(c.line);
        EXPECT_EQ(entriesOf(buffer.tokenize()), c.words);
    }
}

TEST(Tokenizer, WordNumbers) {
    struct Case {
        std::string line;
        char letter;
        double number;
        int32_t integer;
    };
    // The two reads can differ on the same text: "10e5" is 1000000.0 as a double, but the integer
    // read stops at the e and gives 10.
    const Case cases[] = {
        {"G1 X", 'x', 0.0, 0},
        {"G1", 'x', 0.0, 0},
        {"G2 X10 Y5 I3 J4", 'y', 5.0, 5},
        {"G1 X10 E5", 'x', 1000000.0, 10},
        {"G1 Z5 X10", 'g', 1.0, 1},
        {"G1 X10\t", 'x', 10.0, 10},
        {"G1 X\t-2.5", 'x', -2.5, -2},
        {"G1 X1 0", 'x', 10.0, 10},
        {"G256", 'g', 256.0, 256},
        {"G99999999999", 'g', 99999999999.0, 2147483647},
        {"G-99999999999", 'g', -99999999999.0, INT32_MIN},
        {"X1e999", 'x', HUGE_VAL, 1},
        {std::string("X1\0" "5", 4), 'x', 1.0, 1},
        {"X1Y2", 'x', 1.0, 1}, // the next word's first byte is borrowed and restored
        {"X1Y2", 'y', 2.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line \"" + printable(c.line) + "\" letter " + c.letter);
        LineBuffer buffer(c.line);
        WordTable table = buffer.tokenize();
        EXPECT_EQ(wordNumber(table, c.letter), c.number);
        EXPECT_EQ(wordInteger(table, c.letter), c.integer);
    }
    LineBuffer buffer("X1Y2");
    WordTable table = buffer.tokenize();
    // Only the effect on the buffer matters here: y is read afterwards from the same table, so a
    // byte left changed would show.
    wordNumber(table, 'x');
    EXPECT_EQ(wordText(table, 'y'), "2");
}

TEST(Tokenizer, OnlyNineLowercaseLettersHaveSlots) {
    const std::string wordLetters = "fgmrsuvxy";
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE("byte " + std::to_string(c));
        EXPECT_EQ(wordSlot(static_cast<unsigned char>(c)) >= 0, wordLetters.find(static_cast<char>(c)) != std::string::npos);
    }
    // The loop checks only the sign of the slot; byte 0 must give exactly -1.
    EXPECT_EQ(wordSlot(0), -1);
}

TEST(Tokenizer, LineOfSeveralMegabytes) {
    // 3 MB of dropped bytes, then an x word of 2 M digits with blanks between them.
    std::string line(3'000'000, 'n');
    line += "X";
    for (int i = 0; i < 1'000'000; ++i) {
        // Each pass adds two digits and a blank that is dropped, so with the final 5 the text has
        // 2 * 1,000,000 + 1 bytes. The zeros all lead, so the integer is 5 and doesn't saturate.
        line += "0 0";
    }
    line += "5 Y7";
    LineBuffer buffer(line);
    WordTable table = buffer.tokenize();
    EXPECT_EQ(wordText(table, 'x').size(), 2'000'001u);
    EXPECT_EQ(wordNumber(table, 'x'), 5.0);
    EXPECT_EQ(wordInteger(table, 'x'), 5);
    EXPECT_EQ(wordNumber(table, 'y'), 7.0);
    EXPECT_FALSE(hasWord(table, 'g'));
}
