// The kept pass: the measuring pass keeps its converted lines
// (lines/keptLines.h) and the plotting pass executes them again instead of
// reading and converting the file a second time. Both ways of reading a pass,
// in either dialect, keep through keepGroup and the run protocol of
// keptLines.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/fileOpen.h"
#include "job/passProgress.h"
#include "lines/keptLines.h"

struct MoveSinks;

// Starts keeping the measuring pass when the plan keeps, the limit allows
// some and the file can be told apart from another (`measured.known`).
// Returns whether it keeps.
bool startKeptPass(KeptLines& kept, bool planKeeps, size_t limit, long long fileBytes, const FileIdentity& measured);

// A group of the open run's records, executed: kept as keepRecordsOfRun
// (keepStandardRecordsOfRun) keeps them. Records of the other dialect than
// the job's never come here (checked).
void keepGroup(KeptLines& kept, const LineWords* records, size_t count, const char* text);
void keepGroup(KeptLines& kept, const StandardWords* records, size_t count, const char* text);

// Whether the plotting pass may execute the kept lines: some were kept and
// the file is still the one measured. Otherwise they are dropped.
bool keptLinesStand(KeptLines& kept, FILE* file, const FileIdentity& measured);

// Executes the kept lines again, in groups as they were, reporting progress
// for the file bytes they stand for; the lines they stand for (none when
// the job was cancelled on the way).
uint64_t replayKeptLines(const KeptLines& kept, PassProgress& progress, MoveSinks& sinks);
