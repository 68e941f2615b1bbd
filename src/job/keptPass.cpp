#include "job/keptPass.h"

#include <cassert>

#include "base/jobState.h"
#include "interp/interpreter.h"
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
    if (!planKeeps || limit == 0 || !measured.known || job.dialect != Dialect::classic) return false;
    startKeeping(kept, fileBytes);
    return true;
}

void keepGroup(KeptLines& kept, const LineWords* records, size_t count, const char* text) {
    // Only a classic pass keeps (startKeptPass); a standard one reads its own
    // records, which this encoding would misread.
    assert(job.dialect == Dialect::classic);
    if (job.dialect != Dialect::classic) {
        stopKeeping(kept);
        return;
    }
    keepRecordsOfRun(kept, records, count, text);
}

bool keptLinesStand(KeptLines& kept, FILE* file, const FileIdentity& measured) {
    if (kept.lines > 0 && sameFile(measured, fileIdentity(file))) return true;
    dropKeptLines(kept);
    return false;
}

uint64_t replayKeptLines(const KeptLines& kept, PassProgress& progress, MoveSinks& sinks) {
    LineWords records[kReplayRecords];
    char* const text = kept.bytes.get();
    // Progress about once a read block of the file the records stand for.
    const double fileBytesPerByte = kept.used > 0 ? static_cast<double>(kept.end) / static_cast<double>(kept.used) : 0;
    uint64_t reported = 0;
    KeptReader reader;
    while (reader.at < kept.used) {
        if (jobCancel.load(std::memory_order_relaxed)) return 0;
        const size_t count = readKeptRecords(kept, reader, records, kReplayRecords);
        executeLineRecords(sinks, records, count, executeHeaderRecord, text);
        const uint64_t done = static_cast<uint64_t>(static_cast<double>(reader.at) * fileBytesPerByte);
        if (done - reported >= kReadBlockBytes && done < kept.end) {
            reportBytes(progress, static_cast<size_t>(done - reported));
            reported = done;
        }
    }
    if (kept.end > reported) reportBytes(progress, static_cast<size_t>(kept.end - reported));
    return kept.lines;
}
