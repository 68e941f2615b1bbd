#include "interp/interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "interp/header.h"
#include "interp/lineWords.h"
#include "interp/tokenizer.h"
#include "job/jobState.h"
#include "raster/canvas.h"
#include "raster/drawAhead.h"
#include "raster/segment.h"

namespace {

// The s word of a G line stores at most full power.
constexpr double kMaxWordPower = 1000.0;

double pixelX(double x) { return x * job.scale + job.originPxX; }
double pixelY(double y) { return y * job.scale + job.originPxY; }

// Power 0 is white (255), power 1000 * powerFactor black; a factor of zero or
// below has no sensible mapping and gives black.
double grayLevel(double power) {
    if (job.powerFactor <= 0) {
        return 0.0;
    }
    return (1000.0 - power / job.powerFactor) * 255.0 / 1000.0;
}

// A command number keeps only its low 8 bits, as a signed code: 256 acts as 0,
// 281 as 25, -1 stays -1.
int8_t commandCode(int32_t number) {
    return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(number)));
}

// Any word value and position. One coordinate word on the axis it drives: its magnitude in absolute mode
// (a negative X counts as positive), an offset from the position otherwise.
double axisTarget(double word, double position) {
    return job.absoluteMode ? std::fabs(word) : word + position;
}

// A G0, G1, G2, G3 or G25 line outside knife mode, code as read. Returns the
// code the move was made with (arcs become straight G1 moves to their end).
int8_t executeMotion(const LineWords& words, int8_t code) {
    // Target, power and feed start from the state in force.
    double targetX = job.posX;
    double targetY = job.posY;
    double movePower = job.power;
    double moveFeed = job.feed[code == 0 ? 0 : 1];

    // The x and y words, each on the axis it drives.
    if (hasLetter(words, 'x')) {
        double value = words.x;
        if (job.swapAxes) {
            targetY = axisTarget(value, job.posY);
        } else {
            targetX = axisTarget(value, job.posX);
        }
    }
    if (hasLetter(words, 'y')) {
        double value = words.y;
        if (job.swapAxes) {
            targetX = axisTarget(value, job.posX);
        } else {
            targetY = axisTarget(value, job.posY);
        }
    }
    // The u word, scaled by rm, on the axis keyed 'u'; no magnitude rule.
    if (hasLetter(words, 'u')) {
        double value = words.u / job.rm;
        if (job.horizontalKey == 'u') {
            targetX = job.absoluteMode ? value : value + job.posX;
        } else if (job.verticalKey == 'u') {
            targetY = job.absoluteMode ? value : value + job.posY;
        }
    }
    // Power: s stores at most 1000; v, when present, decides instead and hands
    // the handler its own value as the move power.
    if (hasLetter(words, 's')) {
        job.power = std::min(words.s, kMaxWordPower);
        movePower = job.power;
    }
    if (hasLetter(words, 'v')) {
        double value = words.v;
        job.power = value < 0 ? 0.0 : 1000.0;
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
    handleSegment(code, targetX, targetY, moveFeed, movePower, hasCoordinates);
    return code;
}

// A G code outside knife mode. Returns the code as it now stands.
int8_t executeG(const LineWords& words, int8_t code) {
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 25:
        return executeMotion(words, code);
    case 90:
        job.motionCode = code;
        job.absoluteMode = true;
        return code;
    case 91:
        job.motionCode = code;
        job.absoluteMode = false;
        return code;
    case 92:
        // The position as the words give it: no axis swap, no magnitude rule,
        // no u word; a missing word sets 0.
        job.motionCode = code;
        job.posX = words.x;
        job.posY = words.y;
        return code;
    default:
        job.motionCode = code; // recorded only
        return code;
    }
}

// Runs after a G1 line's command, with prevX/prevY at the move's start and
// posX/posY at its end. An engraving run is a chain of G1 moves at one power:
// each line starts where the last one ended on the canvas. A run never
// continues across jobs (the runner clears engraveRunOpen at job start).
void engraveStep() {
    if (!job.engraveRunOpen || job.motionCode != 1 || job.segmentPower != job.power) {
        job.motionCode = 1;
        job.segmentPower = job.power;
        job.penX = pixelX(job.prevX);
        job.penY = pixelY(job.prevY);
    }
    job.engraveRunOpen = true;
    // The measuring pass draws nothing, and the pen it would move is put back
    // before the plotting pass, so only the run's bookkeeping above counts there.
    if (job.measuringPass) return;
    double gray = grayLevel(job.power);
    double endX = pixelX(job.posX);
    double endY = pixelY(job.posY);
    if (job.power > 0) {
        drawLine(job.penX, job.penY, endX, endY, gray);
    }
    job.penX = endX;
    job.penY = endY;
}

// Runs after a G25 line's command, with posX/posY at the dot. The pen stays
// where the engraving run left it.
void dotStep() {
    if (job.power != 0) {
        drawDot(pixelX(job.posX), pixelY(job.posY), grayLevel(job.power));
    }
}

} // namespace

// The words of one G-code line, in either pass.
void executeWords(const LineWords& words) {
    // 1. Choose the command: g over m over the command in force.
    char letter = job.lastLetter;
    int8_t code = job.motionCode;
    if (hasLetter(words, 'g')) {
        letter = 'g';
        code = commandCode(words.g);
    } else if (hasLetter(words, 'm')) {
        letter = 'm';
        code = commandCode(words.m);
    }

    // 2. Record where the line starts, whatever it executes.
    job.prevX = job.posX;
    job.prevY = job.posY;

    // 3. Execute the command (knife mode: G commands read no word, nothing moves).
    if (letter == 'g' && !job.knifeStart) {
        code = executeG(words, code);
    } else if (letter == 'm' && code == 3) { // M5 and the other M codes do nothing
        if (hasLetter(words, 'f')) {
            job.feed[1] = words.f;
        }
        if (hasLetter(words, 's')) {
            job.power = words.s; // no cap on M3
        }
    }

    // 4. Remember the letter; the words are not read after this point.
    job.lastLetter = letter;

    // 5. Pen step: travel moves the pen, G1 engraves, G25 stamps a dot.
    if (letter != 'g') {
        return;
    }
    switch (code) {
    case 0:
        job.motionCode = 0;
        job.penX = pixelX(job.posX);
        job.penY = pixelY(job.posY);
        break;
    case 1:
        engraveStep();
        break;
    case 25:
        dotStep();
        break;
    default:
        break;
    }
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
    interpret<false>(line, length);
}

void interpretPaddedLine(char* line, size_t length) {
    interpret<true>(line, length);
}
