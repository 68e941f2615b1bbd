// The converted lines of a measuring pass, kept so that the plotting pass
// executes the same records again instead of reading and converting the
// file a second time (what that saves: docs/performance.md).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/pages.h"
#include "lines/lineWords.h"
#include "lines/standardWords.h"

// Bytes the kept lines may take at most: all the lines of a job of some 60
// MB or less. A job whose lines need more keeps the lines up to that point
// and the plotting pass reads the rest from the file, so the memory a huge
// job takes beside its canvas stays small.
constexpr size_t kKeptLinesLimit = size_t(64) << 20;

// A prefix of a pass's lines, as records in a compact form: a 16-bit tag,
// then the values of the present words only (g and m in one byte or five;
// f and s not at all when they repeat the last ones kept, else in single
// precision where that holds them bit for bit; the other decimals as
// doubles); a header line's tag is followed by its length and bytes. Mostly
// smaller than the file's text.
// The lines kept are the whole lines of the file's bytes [start, end), in
// file order; once something cannot be kept (a line not in the file as read,
// a gap, the limit, no memory) nothing more is.
struct KeptLines {
    PageArray<char> bytes;   // reserved on the first record, touched as it is written
    size_t capacity = 0;
    size_t used = 0;
    uint64_t lines = 0;      // lines of the file the records stand for, empty ones too
    uint64_t end = 0;        // file offset right after the last kept line
    bool open = false;       // still taking lines
    size_t limit = kKeptLinesLimit;
    uint64_t lastF = 0, lastS = 0;  // the bits of the last f and s kept
};

// Where a reader of kept lines stands, and what it has to remember.
struct KeptReader {
    size_t at = 0;  // an offset into kept.bytes
    double lastF = 0, lastS = 0;
};

// Starts keeping a pass of a file of `fileBytes` bytes (the reserve follows
// the file's size up to the limit; a larger job keeps a prefix).
void startKeeping(KeptLines& kept, long long fileBytes);

// Stops keeping; what is kept stays.
inline void stopKeeping(KeptLines& kept) { kept.open = false; }

// Forgets every kept line and gives the memory back.
void dropKeptLines(KeptLines& kept);

// Keeping is one protocol: a run of whole lines of the file is kept in one
// or more groups of records. Its mark (keptMark) is taken before the first
// group, each group goes to keepRecordsOfRun, and finishKeptRun closes the
// run, which forgets the run's records when it cannot be kept whole.
inline size_t keptMark(const KeptLines& kept) { return kept.used; }

// Appends a group of records of the open run; a header record's text is at
// text + textOffset. Keeping stops when a record is of no kind kept, or when
// the limit or the memory is reached. False when keeping has stopped.
bool keepRecordsOfRun(KeptLines& kept, const LineWords* records, size_t count, const char* text);

// Ends a run of lines whose records keepRecordsOfRun appended since `mark`:
// they stand for `lines` lines at the file's bytes [from, to). When keeping
// stopped during the run, or the run does not follow on, its records are
// forgotten and keeping stops. `from` follows on where the kept lines end
// (or, for the first run, after a byte-order mark).
void finishKeptRun(KeptLines& kept, size_t mark, uint64_t lines, uint64_t from, uint64_t to);

// Reads the next kept records into `records`, at most `room`, from where
// `reader` stands (a fresh KeptReader reads from the first); a header
// record is given as a HeaderLineRecord whose text offset is into
// kept.bytes. Returns how many; `reader` moves past them.
size_t readKeptRecords(const KeptLines& kept, KeptReader& reader, LineWords* records, size_t room);

// The same for a pass of the standard dialect, whose records are
// StandardWords: a 32-bit tag (the letters present, the motion when it is
// none, G0 or G1, and the forms that follow), the other modal fields only
// when one of them is set, the present values (f and s as above, the rest
// as doubles); a header record as the classic one. A pass keeps records of
// one dialect only. A record's textOffset (the line a warning names) is not
// kept: the plotting pass notes no warning about a line, and reads it as 0.
bool keepStandardRecordsOfRun(KeptLines& kept, const StandardWords* records, size_t count, const char* text);
size_t readKeptStandardRecords(const KeptLines& kept, KeptReader& reader, StandardWords* records, size_t room);
