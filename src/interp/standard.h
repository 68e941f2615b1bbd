// The standard dialect: the common G-code of laser and CNC firmware,
// executed against the job record; its moves go through the same gateway as
// the classic dialect's (interp/move.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/standardWords.h"

struct MoveSinks;

// Puts the modal state the standard dialect starts every pass with into the
// record: absolute distances (G90), plane G17, millimetres, the laser on,
// motion G0, no feed, no dwell, Z 0. Positions and feeds are kept in mm
// (words under G20 are converted).
void startStandardPass();

// Before the measuring pass: nothing measured yet.
void startStandardMeasure();

// After the measuring pass: which tool draws (the call's, or for 'auto' the
// laser when some move drew as a laser move, else the pen), the bounds of
// what it draws, and the power that draws black.
void resolveStandardDrawing();

// Executes one line's words, in the usual order: laser and power, plane,
// units, distances, G92, G4, feed, then the motion in force. An empty line
// changes nothing.
void executeStandardWords(const StandardWords& words, MoveSinks& sinks);

// The line entry of the standard dialect, for any line of either pass
// without its line feed: empty lines are ignored, lines whose first byte is
// '#' go to applyHeaderLine, the rest is read and executed. The line
// belongs to the caller and may be changed in place; line[length] is writable.
void interpretStandardLine(char* line, size_t length, MoveSinks& sinks);

// Receives a header record (kStandardHeader) in file order.
using StandardHeaderFn = void (*)(const StandardWords& record, MoveSinks& sinks, void* context);

// executeStandardWords for `count` records in order, header records to
// `header`. A G-code record's textOffset is its line's index from the line
// `firstLine` (1-based), which warnings name.
void executeStandardRecords(MoveSinks& sinks, const StandardWords* records, size_t count, StandardHeaderFn header,
                            void* context, uint64_t firstLine);

// The same for a batch's records in their short form: a plain line's own
// fields, any other line's record in `wholes` (PlainWords::general).
void executePlainRecords(MoveSinks& sinks, const PlainWords* records, size_t count,
                         const StandardWords* wholes, StandardHeaderFn header, void* context, uint64_t firstLine);
