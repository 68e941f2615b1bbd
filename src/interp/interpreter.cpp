#include "interp/interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "interp/header.h"
#include "interp/lineWords.h"
#include "interp/standard.h"
#include "interp/tokenizer.h"
#include "job/alwaysInline.h"
#include "job/jobState.h"
#include "raster/canvas.h"
#include "raster/drawAhead.h"
#include "raster/segment.h"

namespace {

// The s word of a G line stores at most full power.
constexpr double kMaxWordPower = 1000.0;

double pixelX(double x) { return x * job.scale + job.originPxX; }
double pixelY(double y) { return y * job.scale + job.originPxY; }

// A command number keeps only its low 8 bits, as a signed code: 256 acts as 0,
// 281 as 25, -1 stays -1.
int8_t commandCode(int32_t number) {
    return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(number)));
}

// Any word value and position. One coordinate word on the axis it drives: its magnitude in absolute mode
// (a negative X counts as positive), an offset from the position otherwise.
template <typename State>
double axisTarget(const State& st, double word, double position) {
    return st.absoluteMode ? std::fabs(word) : word + position;
}

// A G0, G1, G2, G3 or G25 line outside knife mode, code as read. Returns the
// code the move was made with (arcs become straight G1 moves to their end).
template <typename State>
int8_t executeMotion(State& st, const LineWords& words, int8_t code) {
    // Target, power and feed start from the state in force.
    double targetX = st.posX;
    double targetY = st.posY;
    double movePower = st.power;
    double moveFeed = st.feed[code == 0 ? 0 : 1];

    // The x and y words, each on the axis it drives.
    if (hasLetter(words, 'x')) {
        double value = words.x;
        if (job.swapAxes) {
            targetY = axisTarget(st, value, st.posY);
        } else {
            targetX = axisTarget(st, value, st.posX);
        }
    }
    if (hasLetter(words, 'y')) {
        double value = words.y;
        if (job.swapAxes) {
            targetX = axisTarget(st, value, st.posX);
        } else {
            targetY = axisTarget(st, value, st.posY);
        }
    }
    // The u word, scaled by rm, on the axis keyed 'u'; no magnitude rule.
    if (hasLetter(words, 'u')) {
        double value = words.u / job.rm;
        if (job.horizontalKey == 'u') {
            targetX = st.absoluteMode ? value : value + st.posX;
        } else if (job.verticalKey == 'u') {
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
    handleSegmentIn(st, code, targetX, targetY, moveFeed, movePower, hasCoordinates);
    return code;
}

// A G code outside knife mode. Returns the code as it now stands.
template <typename State>
int8_t executeG(State& st, const LineWords& words, int8_t code) {
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 25:
        return executeMotion(st, words, code);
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
        return code;
    default:
        st.motionCode = code; // recorded only
        return code;
    }
}

// Runs after a G1 line's command, with prevX/prevY at the move's start and
// posX/posY at its end. An engraving run is a chain of G1 moves at one power:
// each line starts where the last one ended on the canvas. A run never
// continues across jobs (the runner clears engraveRunOpen at job start).
template <typename State>
GCODE_ALWAYS_INLINE void engraveStep(State& st) {
    if (!st.engraveRunOpen || st.motionCode != 1 || st.segmentPower != st.power) {
        st.motionCode = 1;
        st.segmentPower = st.power;
        st.penX = pixelX(st.prevX);
        st.penY = pixelY(st.prevY);
    }
    st.engraveRunOpen = true;
    // The measuring pass draws nothing, and the pen it would move is put back
    // before the plotting pass, so only the run's bookkeeping above counts there.
    if (job.measuringPass) return;
    double endX = pixelX(st.posX);
    double endY = pixelY(st.posY);
    if (st.power > 0) {
        drawLine(st.penX, st.penY, endX, endY, st.power, job.powerFactor);
    }
    st.penX = endX;
    st.penY = endY;
}

// Runs after a G25 line's command, with posX/posY at the dot. The pen stays
// where the engraving run left it.
template <typename State>
void dotStep(const State& st) {
    if (st.power != 0) {
        drawDot(pixelX(st.posX), pixelY(st.posY), st.power, job.powerFactor);
    }
}

// The words of one G-code line, in either pass, against the record or the
// interpreter's copy of the fields lines change.
template <typename State>
void executeWordsIn(State& st, const LineWords& words) {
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
    if (letter == 'g' && !job.knifeStart) {
        code = executeG(st, words, code);
    } else if (letter == 'm' && code == 3) { // M5 and the other M codes do nothing
        if (hasLetter(words, 'f')) {
            st.feed[1] = words.f;
        }
        if (hasLetter(words, 's')) {
            st.power = words.s; // no cap on M3
        }
    }

    // 4. Remember the letter; the words are not read after this point.
    st.lastLetter = letter;

    // 5. Pen step: travel moves the pen, G1 engraves, G25 stamps a dot.
    if (letter != 'g') {
        return;
    }
    switch (code) {
    case 0:
        st.motionCode = 0;
        st.penX = pixelX(st.posX);
        st.penY = pixelY(st.posY);
        break;
    case 1:
        engraveStep(st);
        break;
    case 25:
        dotStep(st);
        break;
    default:
        break;
    }
}

// The fields of the record that G-code lines change (header lines change
// others). A batch of lines runs against a local copy, which the compiler
// keeps in registers instead of storing and reloading the record's fields
// around every call.
struct LineFields {
    char lastLetter;
    int8_t motionCode;
    bool absoluteMode;
    bool engraveRunOpen;
    double posX, posY, prevX, prevY, power, feed[2], segmentPower, penX, penY;
    double minX, minY, maxX, maxY;
};

// Copies the fields lines change between the record and a LineFields.
template <typename To, typename From>
void copyLineFields(To& to, const From& from) {
    to.lastLetter = from.lastLetter;
    to.motionCode = from.motionCode;
    to.absoluteMode = from.absoluteMode;
    to.engraveRunOpen = from.engraveRunOpen;
    to.posX = from.posX;
    to.posY = from.posY;
    to.prevX = from.prevX;
    to.prevY = from.prevY;
    to.power = from.power;
    to.feed[0] = from.feed[0];
    to.feed[1] = from.feed[1];
    to.segmentPower = from.segmentPower;
    to.penX = from.penX;
    to.penY = from.penY;
    to.minX = from.minX;
    to.minY = from.minY;
    to.maxX = from.maxX;
    to.maxY = from.maxY;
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

// While the job record says lines may take the plain path.
inline bool plainMovesApply() {
    return !job.knifeStart && !job.swapAxes;
}

// In the measuring pass the pen steps are left out: all they change besides
// the motion code (which handleSegmentIn has set to the same class) is the
// pen and the engraving run, which the runner puts back before the plotting
// pass and which the next job opens afresh.
template <bool measuring>
GCODE_ALWAYS_INLINE void executePlainMove(LineFields& st, const LineWords& words, int code) {
    const uint32_t present = words.present;
    st.prevX = st.posX;
    st.prevY = st.posY;
    double targetX = st.posX;
    double targetY = st.posY;
    if (present & wordBit('x')) targetX = axisTarget(st, words.x, st.posX);
    if (present & wordBit('y')) targetY = axisTarget(st, words.y, st.posY);
    if (present & wordBit('s')) st.power = std::min(words.s, kMaxWordPower);
    const double moveFeed = (present & wordBit('f')) ? words.f : st.feed[code];
    handleSegmentIn(st, code, targetX, targetY, moveFeed, st.power, (present & (wordBit('x') | wordBit('y'))) != 0);
    st.lastLetter = 'g';
    if (measuring) return;
    if (code == 0) {
        st.penX = pixelX(st.posX);
        st.penY = pixelY(st.posY);
    } else {
        engraveStep(st);
    }
}

template <bool measuring>
void executeRecordsIn(LineFields& fields, const LineWords* records, size_t count, OtherRecordFn other,
                      void* context) {
    bool plain = plainMovesApply();
    for (size_t i = 0; i < count; ++i) {
        const LineWords& record = records[i];
        const int code = plain ? plainMoveCode(record) : -1;
        if (code >= 0) {
            executePlainMove<measuring>(fields, record, code);
        } else if (record.present & kOtherRecord) {
            copyLineFields(job, fields);
            other(record, context);
            copyLineFields(fields, job);
            plain = plainMovesApply();
        } else {
            executeWordsIn(fields, record);
        }
    }
}

} // namespace

void executeWords(const LineWords& words) {
    executeWordsIn(job, words);
}

void executeLineRecords(const LineWords* records, size_t count, OtherRecordFn other, void* context) {
    LineFields fields;
    copyLineFields(fields, job);
    try {
        if (job.measuringPass) {
            executeRecordsIn<true>(fields, records, count, other, context);
        } else {
            executeRecordsIn<false>(fields, records, count, other, context);
        }
    } catch (...) {
        copyLineFields(job, fields);  // the record holds every line executed before the throw
        throw;
    }
    copyLineFields(job, fields);
}

namespace {

template <bool padded>
void interpret(char* line, size_t length) {
    if (length == 0) {
        return;
    }
    // Exactly the first byte as read: " #" is a G-code line.
    if (line[0] == '#') {
        applyHeaderLine(line, length);
        return;
    }
    LineWords words;
    if (padded) {
        readLineWords(line, length, words);
    } else {
        convertWords(tokenizeLine(line, length), words);
    }
    executeWords(words);
}

} // namespace

// Any line of either pass, without its line feed; line[length] is writable.
void interpretLine(char* line, size_t length) {
    if (job.dialect == Dialect::standard) {
        interpretStandardLine(line, length);
        return;
    }
    interpret<false>(line, length);
}

void interpretPaddedLine(char* line, size_t length) {
    interpret<true>(line, length);
}
