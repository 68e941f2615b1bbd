// Kept lines must read back as the very records that were kept (in either
// dialect), and keeping must stop cleanly (whole runs only) at a gap or at
// its limit.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lines/keptLines.h"
#include "lines/lineWords.h"
#include "lines/standardWords.h"

namespace {

// A run of whole lines kept in one group.
void keepRun(KeptLines& kept, const LineWords* records, size_t count, const char* text, uint64_t lines, uint64_t from,
             uint64_t to) {
    const size_t mark = keptMark(kept);
    keepRecordsOfRun(kept, records, count, text);
    finishKeptRun(kept, mark, lines, from, to);
}

LineWords wordsOf(const std::string& line) {
    std::string padded = line + std::string(kLinePadding + 1, '\0');
    LineWords words;
    readLineWords(padded.data(), line.size(), words);
    return words;
}

LineWords headerRecord(uint32_t offset, uint32_t length) {
    return std::bit_cast<LineWords>(HeaderLineRecord{kOtherRecord, offset, length, {}});
}

// Reads everything kept back, in groups of `room`.
std::vector<LineWords> readAll(const KeptLines& kept, size_t room) {
    std::vector<LineWords> all;
    std::vector<LineWords> group(room);
    KeptReader reader;
    while (reader.at < kept.used) {
        const size_t count = readKeptRecords(kept, reader, group.data(), room);
        all.insert(all.end(), group.begin(), group.begin() + count);
    }
    EXPECT_EQ(reader.at, kept.used);
    return all;
}

}  // namespace

TEST(KeptLines, RecordsReadBackBitForBit) {
    // Values that take the narrow and the wide forms: g and m from one byte
    // to saturated, decimals exact in single precision or not, signed zero,
    // overflow, underflow, infinities and NaN, a letter without a number.
    const std::vector<std::string> lines = {
        "G1 X12.5 S255", "G0 X0.1 Y-0.2", "G254 M255 X-0", "G255 M-1", "G-1 X1e39 Y1e-40", "G2147483648 M99999999999",
        "G1 X1e400 Y-1e400 Snan", "X", "G1 F1500 S800 X3.1416 Y2.7183", "U16777217 V0.5 R9", "", "; comment",
        "G1 X340282346638528859811704183484516925440 Y1.401298464324817e-45 S3.4028236e38",
        "M3 S1000 F6000 G1 X1 Y2 U3 V4",
        // f and s that repeat the last ones kept, or only look as if they did.
        "G1 F0 S0", "G1 F-0 S-0", "G1 F-0 S-0", "G1 F0 S0 X1", "G1 F1500 S800", "G1 F1500 S800 X2", "G1 X3",
        "G1 F1500.0000001 S800", "G1 Fnan Snan", "G1 Fnan Snan", "G1 F1e400 S1e400", "G1 F1e400 S1e400",
    };
    std::string text = "# {\"density\":20}";
    std::vector<LineWords> records;
    for (const std::string& line : lines) {
        records.push_back(wordsOf(line));
        if (records.size() == 5) records.push_back(headerRecord(0, static_cast<uint32_t>(text.size())));
    }
    // Random plain moves as a job writes them.
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        records.push_back(wordsOf("G" + std::to_string(random() % 2) + " X" + std::to_string((random() % 100000) / 1000.0) +
                                  " S" + std::to_string(random() % 1001)));
    }
    KeptLines kept;
    startKeeping(kept, 1 << 20);
    keepRun(kept, records.data(), records.size(), text.data(), records.size(), 0, 100);
    ASSERT_TRUE(kept.open);
    EXPECT_EQ(kept.lines, records.size());
    EXPECT_EQ(kept.end, 100u);
    EXPECT_LT(kept.used, records.size() * 16);  // narrower than the text of such lines
    for (const size_t room : {size_t(1), size_t(7), size_t(256)}) {
        const std::vector<LineWords> back = readAll(kept, room);
        ASSERT_EQ(back.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].present == kOtherRecord) {
                const HeaderLineRecord header = std::bit_cast<HeaderLineRecord>(back[i]);
                ASSERT_EQ(header.present, kOtherRecord);
                EXPECT_EQ(std::string(kept.bytes.get() + header.textOffset, header.length), text);
                continue;
            }
            EXPECT_EQ(std::memcmp(&records[i], &back[i], sizeof(LineWords)), 0) << "record " << i;
        }
    }
}

TEST(KeptLines, KeepingStopsAtAGapAndAtTheLimitWithWholeRuns) {
    const LineWords move = wordsOf("G1 X1.25 Y2.3 S400");
    const std::vector<LineWords> run(100, move);
    KeptLines kept;

    // A byte-order mark may stand before the first run; then runs must follow on.
    startKeeping(kept, 1 << 20);
    keepRun(kept, run.data(), run.size(), "", 100, 3, 2003);
    keepRun(kept, run.data(), run.size(), "", 100, 2003, 4003);
    const size_t twoRuns = kept.used;
    keepRun(kept, run.data(), run.size(), "", 100, 4010, 6010);  // a gap: the skipped bytes are not kept
    EXPECT_FALSE(kept.open);
    EXPECT_EQ(kept.used, twoRuns);
    EXPECT_EQ(kept.lines, 200u);
    EXPECT_EQ(kept.end, 4003u);
    keepRun(kept, run.data(), run.size(), "", 100, 4003, 6003);  // nothing more once stopped
    EXPECT_EQ(kept.lines, 200u);

    // Anything else before the first run is a gap.
    startKeeping(kept, 1 << 20);
    keepRun(kept, run.data(), run.size(), "", 100, 4, 2004);
    EXPECT_FALSE(kept.open);
    EXPECT_EQ(kept.lines, 0u);

    // At the limit the run that does not fit is not kept at all, also when it
    // came in several groups.
    startKeeping(kept, 1 << 20);
    kept.limit = 0;
    startKeeping(kept, 1 << 20);
    EXPECT_FALSE(kept.open);
    KeptLines probe;
    startKeeping(probe, 1 << 20);
    keepRun(probe, run.data(), 1, "", 1, 0, 20);
    const size_t record = probe.used;
    kept.limit = 175 * record + 60;  // room for a run of 100 moves and 75 more, with the room a record needs
    startKeeping(kept, 1 << 20);
    keepRun(kept, run.data(), run.size(), "", 100, 0, 2000);
    ASSERT_TRUE(kept.open);
    const size_t oneRun = kept.used;
    const size_t mark = keptMark(kept);
    EXPECT_TRUE(keepRecordsOfRun(kept, run.data(), 50, ""));
    keepRecordsOfRun(kept, run.data(), 50, "");
    keepRecordsOfRun(kept, run.data(), 50, "");
    finishKeptRun(kept, mark, 150, 2000, 5000);
    EXPECT_FALSE(kept.open);
    EXPECT_EQ(kept.used, oneRun);
    EXPECT_EQ(kept.lines, 100u);
    EXPECT_EQ(kept.end, 2000u);
    EXPECT_EQ(readAll(kept, 256).size(), 100u);
}

// Standard records read back as they were read, field for field: plain
// moves in every motion form, every modal field in its block, every value
// slot, f and s narrow, wide and repeated, values that are not finite, and
// header records among them. Only the line a warning names is not kept.
TEST(KeptLines, StandardRecordsReadBackBitForBit) {
    const std::vector<std::string> lines = {
        "G1 X12.5 S255", "G0 X0.1 Y-0.2", "X3 Y4", "G2 X10 Y0 I5 J0 F1200", "G3 X0 Y0 R5 P2", "G18 G2 X4 Z1 K2",
        "G21 G90 G54 M3 S600", "G20 G91 G59 M5", "G4 P0.5", "G92 X1 Y2 Z3", "G92.1", "G10 L2 P1 X1 Y1",
        "G28 X0", "G30.1", "G53 G0 X5", "G81 R1 Z-1 X5 Y5 L3 Q0.5", "G98", "G99 G83 Q1", "G80", "G25 X3 Y3 S200",
        "M300 S30", "M106 S255", "M2", "G38.2 X1", "M8", "O100", "G1 X#1", "G1 X[1+2]", "U16777217 V0.5",
        "G1 X340282346638528859811704183484516925440 Y0.000000000000000000000000000000000000000000001401298464324817",
        "G1 F0 S0", "G1 F-0 S-0", "G1 F-0 S-0", "G1 F0 S0 X1", "G1 F1500 S800", "G1 F1500 S800 X2", "G1 X3",
        "G1 F1500.0000001 S800.5", "G1 F99999999999999999999 S0.1", "G1 F99999999999999999999 S0.1",
    };
    std::string text = "# {\"density\":20}";
    std::vector<StandardWords> records;
    for (const std::string& line : lines) {
        std::string padded = line + std::string(kLinePadding + 1, '\0');
        StandardWords words;
        readStandardWords(padded.data(), line.size(), words);
        words.textOffset = static_cast<uint32_t>(records.size() + 1);  // a line number: not kept
        records.push_back(words);
        if (records.size() == 5) {
            StandardWords header;
            clearStandardWords(header);
            header.present = kStandardHeader;
            header.textLength = static_cast<uint32_t>(text.size());
            records.push_back(header);
        }
    }
    std::mt19937_64 random(11);
    for (int i = 0; i < 2000; ++i) {
        std::string line = "G" + std::to_string(random() % 2) + " X" + std::to_string((random() % 100000) / 1000.0) +
                           " S" + std::to_string(random() % 1001) + std::string(kLinePadding + 1, '\0');
        StandardWords words;
        readStandardWords(line.data(), std::strlen(line.c_str()), words);
        records.push_back(words);
    }
    KeptLines kept;
    startKeeping(kept, 1 << 20);
    const size_t mark = keptMark(kept);
    ASSERT_TRUE(keepStandardRecordsOfRun(kept, records.data(), records.size(), text.data()));
    finishKeptRun(kept, mark, records.size(), 0, 100);
    ASSERT_TRUE(kept.open);
    EXPECT_LT(kept.used, records.size() * 20);  // narrower than the text of such lines
    for (const size_t room : {size_t(1), size_t(7), size_t(256)}) {
        std::vector<StandardWords> back;
        std::vector<StandardWords> group(room);
        KeptReader reader;
        while (reader.at < kept.used) {
            const size_t count = readKeptStandardRecords(kept, reader, group.data(), room);
            back.insert(back.end(), group.begin(), group.begin() + count);
        }
        ASSERT_EQ(back.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "record " << i << ", room " << room);
            if (records[i].present == kStandardHeader) {
                ASSERT_EQ(back[i].present, kStandardHeader);
                EXPECT_EQ(std::string(kept.bytes.get() + back[i].textOffset, back[i].textLength), text);
                continue;
            }
            StandardWords expected = records[i];
            expected.textOffset = 0;
            EXPECT_EQ(std::memcmp(&expected, &back[i], sizeof(StandardWords)), 0);
        }
    }
}
