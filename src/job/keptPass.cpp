#include "job/keptPass.h"

#include <cassert>

#include "base/jobState.h"
#include "interp/interpreter.h"
#include "interp/standard.h"
#include "job/readAhead.h"
#include "lines/lineReader.h"

namespace {

// Lines executed together when the kept lines are replayed, as a group of
// lines read alone is.
constexpr size_t kReplayRecords = 256;

}  // namespace

bool startKeptPass(KeptLines& kept, bool planKeeps, size_t limit, long long fileBytes, const FileIdentity& measured) {
    dropKeptLines(kept);
    kept.limit = limit;
    if (!planKeeps || limit == 0 || !measured.known) return false;
    startKeeping(kept, fileBytes);
    return true;
}

// The replay reads the records back in the job's dialect: a record of the
// other would be misread.
void keepGroup(KeptLines& kept, const LineWords* records, size_t count, const char* text) {
    assert(job.dialect == Dialect::classic);
    if (job.dialect != Dialect::classic) {
        stopKeeping(kept);
        return;
    }
    keepRecordsOfRun(kept, records, count, text);
}

void keepGroup(KeptLines& kept, const StandardWords* records, size_t count, const char* text) {
    assert(job.dialect == Dialect::standard);
    if (job.dialect != Dialect::standard) {
        stopKeeping(kept);
        return;
    }
    keepStandardRecordsOfRun(kept, records, count, text);
}

bool keptLinesStand(KeptLines& kept, FILE* file, const FileIdentity& measured) {
    if (kept.lines > 0 && sameFile(measured, fileIdentity(file))) return true;
    dropKeptLines(kept);
    return false;
}

namespace {

// Reads the kept records back in groups and executes each group as
// `execute(records, count)` does, reporting progress on the way.
template <typename Record, typename Read, typename Execute>
uint64_t replayGroups(const KeptLines& kept, PassProgress& progress, Read&& read, Execute&& execute) {
    Record records[kReplayRecords];
    // Progress about once a read block of the file the records stand for.
    const double fileBytesPerByte = kept.used > 0 ? static_cast<double>(kept.end) / static_cast<double>(kept.used) : 0;
    uint64_t reported = 0;
    KeptReader reader;
    while (reader.at < kept.used) {
        if (jobCancel.load(std::memory_order_relaxed)) return 0;
        const size_t count = read(reader, records);
        execute(records, count);
        const uint64_t done = static_cast<uint64_t>(static_cast<double>(reader.at) * fileBytesPerByte);
        if (done - reported >= kReadBlockBytes && done < kept.end) {
            reportBytes(progress, static_cast<size_t>(done - reported));
            reported = done;
        }
    }
    if (kept.end > reported) reportBytes(progress, static_cast<size_t>(kept.end - reported));
    return kept.lines;
}

}  // namespace

uint64_t replayKeptLines(const KeptLines& kept, PassProgress& progress, MoveSinks& sinks) {
    char* const text = kept.bytes.get();
    if (job.dialect == Dialect::standard) {
        // Line 0: the plotting pass notes no warning about a line.
        return replayGroups<StandardWords>(
            kept, progress,
            [&](KeptReader& reader, StandardWords* records) {
                return readKeptStandardRecords(kept, reader, records, kReplayRecords);
            },
            [&](const StandardWords* records, size_t count) {
                executeStandardRecords(sinks, records, count, executeStandardHeaderRecord, text, 0);
            });
    }
    return replayGroups<LineWords>(
        kept, progress,
        [&](KeptReader& reader, LineWords* records) { return readKeptRecords(kept, reader, records, kReplayRecords); },
        [&](const LineWords* records, size_t count) {
            executeLineRecords(sinks, records, count, executeHeaderRecord, text);
        });
}
