// The one process-wide record of all job data. Every part of the core reads
// and writes these fields in place; the interpreters hold local copies of the
// line fields and bounds while they execute a batch. What a pass hands to its
// threads is not here: the job runner passes the queues down (interp/move.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "base/plannerRecord.h"
#include "base/warnings.h"

// How the G-code lines of a job file are read (readFile option "dialect"):
// the host app's own classic reading, or the common G-code of laser and CNC
// firmware. Header lines are the same in both.
enum class Dialect : uint8_t { classic, standard };

// The most totalTime a job reports, in seconds (about 31.7 million years):
// a job's time saturates there rather than overflow to infinity, and the
// summary's "totalTime" stays a short number.
constexpr double kMaxTotalTime = 1e15;

struct RunPoint {
    double x;  // job units
    double y;  // job units
};

struct SpillFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The open timing run, walked as its points come: the time of each stretch
// is added when its stop is known, so nothing is kept per point. Until the
// run closes it is not known whether some step goes toward lower Y, so both
// totals are kept. A fast run takes its acceleration from the move that
// closes it, so it keeps its stretch lengths instead (one per stop), beyond
// a bound in an unlinked temporary file. Only totalTime's writer (the
// segment handler) touches the fields; size, empty and clear let others ask
// whether a run is open and drop it untimed.
struct TimingRun {
    uint64_t points = 0;                 // points of the open run; job start: dropped (clear)
    RunPoint before{}, last{};           // job units: its last two points (before once points >= 2)
    double stretch = 0;                  // job units: length walked since the last stop
    bool stepsDown = false;              // some step went toward lower Y
    int8_t kind = 0;                     // how its time is kept, set at its second point (segment.cpp)
    double vmax = 0;                     // job units per second: the run's top speed
    double brakeUp = 0, brakeDown = 0;   // seconds: vmax / a for a = 2500 and a = 280
    double cruiseUp = 0, cruiseDown = 0; // job units: (vmax / a) * vmax, the longest stretch that never cruises
    double timeUp = 0, timeDown = 0;     // seconds: totalTime with the stretches so far, at a = 2500 and a = 280
    std::vector<double> lengths;         // job units: a fast run's stretch lengths not yet spilled; storage kept
    std::unique_ptr<std::FILE, SpillFileCloser> spill; // the spilled lengths, oldest first; closed with the run
    uint64_t spilled = 0;                // lengths in spill

    size_t size() const { return size_t(points); }
    bool empty() const { return points == 0; }
    void clear() {
        points = 0;
        stretch = 0;
        stepsDown = false;
        lengths.clear();
        spill.reset();
        spilled = 0;
    }
};

// Everything a G-code line changes. The plotting pass starts from what the
// measuring pass started from (a copy of this record), and the interpreter
// runs a batch of lines against a local copy of it.
struct LineFields {
    char lastLetter = 0;               // 'g', 'm' or 0: letter of the last executed line
    int8_t motionCode = 0;             // class of the last move (0, 1, 25) or last non-motion G code
    bool absoluteMode = false;         // true after G90, false after G91
    bool engraveRunOpen = false;       // false at job start: the next engrave step starts a new run
    double posX = 0, posY = 0;         // job units; job start 0
    double prevX = 0, prevY = 0;       // job units: position at the start of the current line
    double power = 0;                  // laser power, 0 off .. 1000 full; job start 0
    double feed[2] = {0, 0};           // job units per minute: [0] travel, [1] work and dot
    double segmentPower = 0;           // power of the current engraving run
    double penX = 0, penY = 0;         // Canvas pixels: where the engraving run continues
};

// The parameters header lines set (never reset per job). Like the line
// fields, the plotting pass starts from what the measuring pass started from.
struct HeaderFields {
    double powerFactor = double(0.1f); // header "powerFactor"; the float nearest 0.1, widened
    double rm = 1.0;                   // header "rm": divisor of the u word
    double offsetX = 0, offsetY = 0;   // job units, header "offset" (summary only)
    double startX = 0, startY = 0;     // job units, header "start" (summary only)
    int32_t sizeW = 0, sizeH = 0;      // header "size" (summary; provisional Canvas)
    bool knifeStart = false;           // header "type" "knife": G commands do not move
    char horizontalKey = 0;            // header "keys"[0], first byte
    char verticalKey = 0;              // header "keys"[1], first byte
    bool swapAxes = false;             // x words drive Y and y words drive X
};

// The box of the lit toolpath; empty (min above max) at job start.
struct Bounds {
    double minX = 0, minY = 0;         // job units; job start +infinity (empty box)
    double maxX = 0, maxY = 0;         // job units; job start -infinity (empty box)
};

// The box at job start: empty, so that the first lit point sets it.
inline Bounds emptyBounds() {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    return {kInfinity, kInfinity, -kInfinity, -kInfinity};
}

// No lit point widened the box.
inline bool boundsEmpty(const Bounds& box) { return box.minX > box.maxX || box.minY > box.maxY; }

// Which model gives totalTime (readFile option "timeModel").
enum class TimeModel : uint8_t { classic, firmware };

// The firmware model's state in the plotting pass (motion/firmwareTime.h).
struct FirmwareTiming {
    alignas(64) FirmwarePlanner planner;  // started at the plotting pass's start, finished at its end
    // The geometry stage's record where the planner runs on two threads
    // (motion/planner.h), on cache lines apart from the other stage's.
    alignas(64) FirmwarePlanner geometry;
    // The pass's own fields, on a cache line apart from the planner's, which
    // the timing thread may write meanwhile.
    alignas(64) double power = 0;                  // the power of the last move or laser command, to see an S change
};

// The modal state only the standard dialect has; every pass there starts
// from these values (and absolute distances). Like the line fields, the
// interpreter runs a batch against a local copy.
struct StandardFields {
    bool laserOn = true;               // M3 / M4 on, M5 off
    int8_t plane = 17;                 // G17, G18 or G19
    bool inchUnits = false;            // G20 true, G21 false: the words are converted to mm
    int8_t motionMode = 0;             // G0, G1, G2, G3 or G25 in force
    double modalFeed = 0;              // mm per minute: the F in force
    double dwellTime = 0;              // seconds of G4 P dwells in the pass
    double posZ = 0;                   // mm: the Z in force (G90/G91 and G92 as X and Y)
    // Positions are machine coordinates; a coordinate word is in the work
    // coordinates of the system in force plus G92's offset.
    int8_t coordSystem = 0;            // 0 .. 5: G54 .. G59
    bool ended = false;                // after M2 or M30: later lines are counted, not executed
    double workOffsets[6][3] = {};     // mm, X Y Z of G54 .. G59 (G10 L2 / L20)
    double originOffset[3] = {};       // mm: G92's, on top of the work offset (G92.1 clears it)
    double offset[3] = {};             // mm: the two together, the offset words are read with
    double stored[2][3] = {};          // mm, machine: G28's and G30's positions (G28.1 / G30.1)
    double servo = -1;                 // the last M300's S; -1 before any
    // Drilling cycles: R, Z, Q, P stay in force from hole to hole.
    bool retractToR = false;           // G99 true; G98 (retract to where the cycle began) false
    double cycleStartZ = 0;            // mm, machine: Z where the current run of cycles began
    double cycleR = std::numeric_limits<double>::quiet_NaN();  // mm, machine: the R plane; NaN none yet
    double cycleZ = std::numeric_limits<double>::quiet_NaN();  // mm, machine: the bottom; NaN none yet
    double cycleQ = 0;                 // mm: the peck (G73, G83)
    double cycleP = 0;                 // as G4 P: the dwell at the bottom (G82, G89)
};

// What draws in a standard job (readFile option "tool").
enum class Tool : uint8_t { automatic, laser, pen };

// Which way job Y grows in the picture (readFile option "yAxis"): down, the
// first PNG row the job's smallest Y (classic default), or up.
enum class YAxis : uint8_t { down, up };

// What the measuring pass of a standard job learns for the plotting pass:
// which tool draws, how dark, and where the pen is down. Pen moves draw below
// the highest Z the job's moves reach; since that is known only at the end,
// the feed moves are boxed by whether they ran at the highest Z so far.
struct StandardMeasure {
    bool zWord = false;                // some line gave a Z word
    double topZ = 0;                   // mm: the highest Z a move reached (a job starts at 0)
    Bounds penBelow;                   // feed moves below topZ
    Bounds penAtTop;                   // feed moves that reached topZ
    double laserPower = 0;             // the largest S of a move that drew as a laser move
    uint64_t feedMoves = 0;            // G1, G2, G3 moves with an end point
    uint64_t poweredMoves = 0;         // of those, with the laser on and S above 0
    double servoLow = -1;              // the smallest M300 S so far; -1 none
    bool servoTwo = false;             // M300 used with two S values or more
    Bounds penServo;                   // feed moves while the last M300 S was servoLow
};

// What the plotting pass of a standard job draws by (set between the passes).
struct StandardDrawing {
    Tool tool = Tool::laser;           // laser or pen, never automatic
    double maxPower = 1000;            // the power that draws black
    double powerFactor = 1;            // maxPower / 1000: what a laser move's power is drawn under
    double topZ = 0;                   // mm: pen moves draw below it ...
    bool anyZ = false;                 // ... when some feed move ran below it, else on every feed move
    bool servoPen = false;             // no Z, and M300 with two values or more: down while M300 S is ...
    double servoDown = 0;              // ... this, the smallest
};

struct JobState {
    // --- Settings of the current call and header parameters
    double scale = 10.0;               // Canvas pixels per job unit; readFile argument, raised to density / 10
    bool drawMode = false;             // readFile argument: black alpha-covered lines instead of gray ones
    double density = 100.0;            // header "density" x 10; only ever raised, never replayed
    HeaderFields header;

    // --- Options of the current call: readFile writes every one of them on
    // every call, so none carries over into a call that leaves it out
    Dialect dialect = Dialect::classic;  // "dialect"; classic unless the call asks
    double maxPixels = std::numeric_limits<double>::infinity(); // Canvas pixels, at least 4: "maxPixels"; infinity: no limit
    TimeModel timeModel = TimeModel::classic; // "timeModel"
    FirmwareMachine machine;           // "machine": the controller the firmware model times for
    Tool tool = Tool::automatic;       // "tool" (standard dialect)
    YAxis yAxis = YAxis::down;         // "yAxis"; the face picks the dialect's default
    double maxPower = 0;               // "maxPower" (standard dialect): > 0, or 0 for 'auto'
    int64_t fitWidth = INT64_MAX;      // Canvas pixels: the widest Canvas render's "fit" allows; readFile has no limit
    int64_t fitHeight = INT64_MAX;     // Canvas pixels: the tallest, likewise

    // --- Modal state and position
    LineFields line;
    StandardFields standard;           // the standard dialect only
    StandardMeasure measure;           // the standard dialect's measuring pass
    StandardDrawing drawing;           // the standard dialect's plotting pass

    // --- Measurements
    Bounds bounds;
    int32_t totalLines = 0;            // plotting-pass line count, saturating; job start 0
    std::vector<JobWarning> warnings;  // the job's warnings, in the order first noted; job start none
    uint64_t lineNumber = 0;           // 1-based: the line the measuring pass executes, where warnings need it

    // --- The timing run: a cache line of its own, since a timing thread may
    // write it while the pass writes the fields around it
    alignas(64) double totalTime = 0;  // seconds; job start 0; at most kMaxTotalTime when a job ends
    // The most chords one arc of the plotting pass was timed (or planned)
    // and drawn one by one, the latter for arcs that widen the bounds; job
    // start 0. The job fuzzer checks them against the bound in
    // docs/reliability.md.
    uint32_t arcMostTimed = 0;
    uint32_t arcMostDrawn = 0;
    TimingRun runPoints;               // the open timing run's moves, as far as their time needs them
    double runFeed = 0;                // job units per minute: feed of the open timing run
    FirmwareTiming firmware;           // timeModel firmware: the planner, fed by the pass in place or through the timing thread

    // --- Passes, Canvas and pixel mapping
    alignas(64) bool measuringPass = false; // set for pass 1: nothing drawn, nothing timed
    uint64_t measuredPlainMoves = 0;   // G0 and G1 lines the measuring pass took as plain moves (the plotting pass's plan reads it)
    std::unique_ptr<uint8_t[]> canvas; // RGBA pixels, canvasBytes bytes, or empty
    int32_t canvasWidth = 0;           // pixels
    int32_t canvasHeight = 0;          // pixels
    int32_t canvasBytes = 0;           // canvasWidth x canvasHeight x 4 while canvas is not empty
    bool grayCanvas = false;           // the canvas's first width x height bytes are one gray byte per pixel (see makeGrayCanvas)
    double boundsWidth = 0, boundsHeight = 0; // job units, set between the passes
    double originPxX = 0, originPxY = 0;      // Canvas pixels of job coordinate 0, set between the passes
    double pixelSignY = 1;             // -1 with yAxis up: Canvas rows grow as job Y falls; set between the passes
};

// The process-wide instance.
extern JobState job;

// Set by any thread to stop the running job at its next block read or batch
// (runJob then returns ECANCELED); whoever starts a job clears it first. It
// sits beside the record, not in it: other threads write it while the job
// runs, and the record is reset by assignment.
extern std::atomic<bool> jobCancel;

// Puts every field back to its load value and releases the Canvas and the run's storage.
void resetJobState();

// Job start, before the measuring pass: the box empty, position and power 0,
// no Canvas, nothing of an earlier job's timing run or engraving run, the
// measuring pass set. Modal codes, feeds and header parameters carry over.
void startJob();
