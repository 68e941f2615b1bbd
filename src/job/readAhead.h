// Reading a pass ahead on threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "job/passProgress.h"

struct KeptLines;
struct LineWords;
struct StandardWords;
struct MoveSinks;

// Tokenizing and converting a line needs nothing of the job record, so while
// the calling thread executes lines, a reader thread reads ahead and copies
// whole runs of complete lines into batches, and every thread with nothing
// better to do splits and converts a batch: the reader when it has no free
// slot (or always, without converters), the calling thread when the batch it
// needs next is not converted yet (in a measuring pass it has little else to
// do), and up to `converters` more threads. Batches are executed in file order
// by the calling thread, which alone touches the record, reports progress and
// owns the Canvas, exactly as when it reads alone. The lines are those
// readRuns and forEachLine give (lines/lineReader.h): empty lines and header
// lines too long to be parsed are only counted, and a line too long for a
// batch is converted by the reader.
// Adds the pass's lines to `lines`; false when the reader thread could not
// be set up, and nothing was read then.
// With `kept`, the records executed are kept as long as they can be
// (KeptLines). `startOffset`: where the file stands.
// `sinks`: where the moves' drawing and timing go (interp/move.h).
bool readPassAhead(FILE* file, size_t converters, PassProgress& progress, uint64_t& lines, MoveSinks& sinks,
                   KeptLines* kept, uint64_t startOffset);

// The calling thread reads a classic pass alone, its lines converted and
// executed in groups of records as reading ahead executes a batch's; the
// lines of the pass. `kept` and `startOffset` as for readPassAhead.
uint64_t readPassHereInGroups(FILE* file, PassProgress& progress, MoveSinks& sinks, KeptLines* kept,
                              uint64_t startOffset);

// The same for a pass of the standard dialect.
uint64_t readStandardPassHere(FILE* file, PassProgress& progress, MoveSinks& sinks, KeptLines* kept,
                              uint64_t startOffset);

// Hands a header line to the header reader, the drawing threads drained
// first when it may make a Canvas.
void executeHeaderLine(const char* line, size_t length, const MoveSinks& sinks);

// The interpreter's OtherRecordFn for a header record whose text is in `text`.
void executeHeaderRecord(const LineWords& record, MoveSinks& sinks, void* text);
// The standard interpreter's StandardHeaderFn for the same.
void executeStandardHeaderRecord(const StandardWords& record, MoveSinks& sinks, void* text);
