#include "interp/interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "interp/header.h"
#include "interp/move.h"
#include "interp/standard.h"
#include "lines/lineWords.h"
#include "base/alwaysInline.h"
#include "base/jobState.h"
#include "motion/firmwareTime.h"

namespace {

// A command number keeps only its low 8 bits, as a signed code: 256 acts as 0,
// 281 as 25, -1 stays -1.
int8_t commandCode(int32_t number) {
    return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(number)));
}

// Where one coordinate word moves the axis it drives: in absolute mode to the
// word's magnitude (a negative X counts as positive), otherwise by the word
// from the position.
double axisTarget(const LineFields& st, double word, double position) {
    return st.absoluteMode ? std::fabs(word) : word + position;
}

// A G0, G1, G2, G3 or G25 line outside knife mode, code as read. Returns the
// code the move was made with (arcs become straight G1 moves to their end).
int8_t executeMotion(LineFields& st, Bounds& box, MoveSinks& sinks, const LineWords& words, int8_t code) {
    // Target, power and feed start from the state in force.
    double targetX = st.posX;
    double targetY = st.posY;
    double movePower = st.power;
    double moveFeed = st.feed[code == 0 ? 0 : 1];

    // The x and y words, each on the axis it drives.
    if (hasLetter(words, 'x')) {
        double value = words.x;
        if (job.header.swapAxes) {
            targetY = axisTarget(st, value, st.posY);
        } else {
            targetX = axisTarget(st, value, st.posX);
        }
    }
    if (hasLetter(words, 'y')) {
        double value = words.y;
        if (job.header.swapAxes) {
            targetX = axisTarget(st, value, st.posX);
        } else {
            targetY = axisTarget(st, value, st.posY);
        }
    }
    // The u word, scaled by rm, on the axis keyed 'u'; no magnitude rule.
    if (hasLetter(words, 'u')) {
        double value = words.u / job.header.rm;
        if (job.header.horizontalKey == 'u') {
            targetX = st.absoluteMode ? value : value + st.posX;
        } else if (job.header.verticalKey == 'u') {
            targetY = st.absoluteMode ? value : value + st.posY;
        }
    }
    // Power: s stores at most 1000; v, when present, decides instead and hands
    // the handler its own value as the move power.
    if (hasLetter(words, 's')) {
        st.power = std::min(words.s, kMaxWordPower);
        movePower = st.power;
    }
    if (hasLetter(words, 'v')) {
        double value = words.v;
        st.power = value < 0 ? 0.0 : 1000.0;
        movePower = value;
    }
    // An f word sets the feed of this move only.
    if (hasLetter(words, 'f')) {
        moveFeed = words.f;
    }

    if (code == 2 || code == 3) {
        code = 1;
    }
    const bool hasCoordinates = (words.present & (wordBit('x') | wordBit('y') | wordBit('u'))) != 0;
    executeMove(st, box, sinks,
                {code, targetX, targetY, moveFeed, movePower, st.power, job.header.powerFactor, hasCoordinates});
    return code;
}

// A G code outside knife mode. Returns the code as it now stands.
int8_t executeG(LineFields& st, Bounds& box, MoveSinks& sinks, const LineWords& words, int8_t code) {
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 25:
        return executeMotion(st, box, sinks, words, code);
    case 90:
        st.motionCode = code;
        st.absoluteMode = true;
        return code;
    case 91:
        st.motionCode = code;
        st.absoluteMode = false;
        return code;
    case 92:
        // The position as the words give it: no axis swap, no magnitude rule,
        // no u word; a missing word sets 0.
        st.motionCode = code;
        st.posX = words.x;
        st.posY = words.y;
        firmwareSetPosition(sinks.motion, st.posX, st.posY);
        return code;
    default:
        st.motionCode = code; // recorded only
        return code;
    }
}

// Knife mode: G commands read no word and nothing moves, but the pen step
// of the code in force runs at the position: travel moves the pen, G1
// engraves, G25 stamps a dot.
void knifeStep(LineFields& st, const DrawSinks& sinks, int8_t code) {
    switch (code) {
    case 0:
        st.motionCode = 0;
        penToHead(st);
        break;
    case 1:
        engraveStep(st, sinks, st.power, job.header.powerFactor);
        break;
    case 25:
        dotStep(st, sinks, st.power, job.header.powerFactor);
        break;
    default:
        break;
    }
}

// The words of one G-code line, in either pass, against the record's line
// fields and bounds or the interpreter's copies of them.
void executeWordsIn(LineFields& st, Bounds& box, MoveSinks& sinks, const LineWords& words) {
    // 1. Choose the command: g over m over the command in force.
    char letter = st.lastLetter;
    int8_t code = st.motionCode;
    if (hasLetter(words, 'g')) {
        letter = 'g';
        code = commandCode(words.g);
    } else if (hasLetter(words, 'm')) {
        letter = 'm';
        code = commandCode(words.m);
    }

    // 2. Record where the line starts, whatever it executes.
    st.prevX = st.posX;
    st.prevY = st.posY;

    // 3. Execute the command (knife mode: G commands read no word, nothing moves).
    if (letter == 'g' && !job.header.knifeStart) {
        code = executeG(st, box, sinks, words, code);
    } else if (letter == 'm' && code == 3) { // M5 and the other M codes do nothing
        if (hasLetter(words, 'f')) {
            st.feed[1] = words.f;
        }
        if (hasLetter(words, 's')) {
            st.power = words.s; // no cap on M3
        }
    }
    // The firmware synchronises on its laser commands, M5 too.
    if (letter == 'm' && hasLetter(words, 'm') && code >= 3 && code <= 5) {
        firmwareLaser(sinks.motion, st.power);
    }

    // 4. Remember the letter; the words are not read after this point.
    st.lastLetter = letter;

    // 5. A move took its pen step in the gateway; knife mode takes one here.
    if (letter == 'g' && job.header.knifeStart) knifeStep(st, sinks.drawing, code);
}

// --- The plain move: nearly every line of a job is a G0 or G1 whose words
// are among x, y, s and f (an m word is not read beside a g word, nor is r).
// Outside knife mode and without swapped axes such a line is executed by
// executePlainMove, which does exactly what executeWordsIn does for it with
// the branches that cannot apply left out.

constexpr uint32_t kPlainMoveWords =
    wordBit('g') | wordBit('m') | wordBit('r') | wordBit('s') | wordBit('f') | wordBit('x') | wordBit('y');

// The line's code (0 or 1) when it is a plain move, else -1.
inline int plainMoveCode(const LineWords& words) {
    if ((words.present & ~kPlainMoveWords) != 0 || !(words.present & wordBit('g'))) return -1;
    const uint8_t code = static_cast<uint8_t>(static_cast<uint32_t>(words.g));
    return code <= 1 ? code : -1;
}


template <InPass pass>
GCODE_ALWAYS_INLINE void executePlainMove(LineFields& st, Bounds& box, MoveSinks& sinks, const LineWords& words,
                                          int code) {
    const uint32_t present = words.present;
    double targetX = st.posX;
    double targetY = st.posY;
    if (present & wordBit('x')) targetX = axisTarget(st, words.x, st.posX);
    if (present & wordBit('y')) targetY = axisTarget(st, words.y, st.posY);
    if (present & wordBit('s')) st.power = std::min(words.s, kMaxWordPower);
    const double moveFeed = (present & wordBit('f')) ? words.f : st.feed[code];
    const bool hasCoordinates = (present & (wordBit('x') | wordBit('y'))) != 0;
    executeMove<pass>(st, box, sinks,
                      {code, targetX, targetY, moveFeed, st.power, st.power, job.header.powerFactor, hasCoordinates});
    st.lastLetter = 'g';
}

template <InPass pass>
void executeRecordsIn(LineFields& line, Bounds& bounds, MoveSinks& sinks, const LineWords* records, size_t count,
                      OtherRecordFn other, void* context) {
    bool plain = plainMovesApply();
    uint64_t plainMoves = 0;
    for (size_t i = 0; i < count; ++i) {
        const LineWords& record = records[i];
        const int code = plain ? plainMoveCode(record) : -1;
        if (code >= 0) {
            executePlainMove<pass>(line, bounds, sinks, record, code);
            if constexpr (pass == InPass::measuring) ++plainMoves;
        } else if (record.present & kOtherRecord) {
            job.line = line;
            job.bounds = bounds;
            other(record, sinks, context);
            line = job.line;
            bounds = job.bounds;
            plain = plainMovesApply();
        } else {
            executeWordsIn(line, bounds, sinks, record);
        }
    }
    // What the plotting pass's plan reads: a share of lines the caller runs cheaply.
    if constexpr (pass == InPass::measuring) job.measuredPlainMoves += plainMoves;
}

} // namespace

void executeLineRecords(MoveSinks& sinks, const LineWords* records, size_t count, OtherRecordFn other,
                        void* context) {
    // Local copies, which the compiler keeps in registers instead of storing
    // and reloading the record's fields around every call.
    LineFields line = job.line;
    Bounds bounds = job.bounds;
    try {
        if (job.measuringPass) {
            executeRecordsIn<InPass::measuring>(line, bounds, sinks, records, count, other, context);
        } else {
            executeRecordsIn<InPass::plotting>(line, bounds, sinks, records, count, other, context);
        }
    } catch (...) {
        job.line = line;  // the record holds every line executed before the throw
        job.bounds = bounds;
        throw;
    }
    job.line = line;
    job.bounds = bounds;
}

void interpretPaddedLine(char* line, size_t length, MoveSinks& sinks) {
    if (length == 0) {
        return;
    }
    // Exactly the first byte as read: " #" is a G-code line.
    if (line[0] == '#') {
        applyHeaderLine(line, length);
        return;
    }
    LineWords words;
    readLineWords(line, length, words);
    executeWordsIn(job.line, job.bounds, sinks, words);
}
