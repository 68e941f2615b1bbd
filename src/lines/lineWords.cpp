#include "lines/lineWords.h"

#include <bit>
#include <cstring>

#include "lines/numbers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template <bool padded>
inline double decimalOf(const WordTable& table, uint32_t present, int slot) {
    if (!(present & (uint32_t(1) << slot)) || table.length[slot] == 0) return 0.0;
    return padded ? parseDecimalPadded(table.text[slot], table.length[slot])
                  : parseDecimal(table.text[slot], table.length[slot]);
}

inline int32_t integerOf(const WordTable& table, uint32_t present, int slot) {
    if (!(present & (uint32_t(1) << slot))) return 0;
    return parseInteger(table.text[slot], table.length[slot]);
}

template <bool padded>
void convert(const WordTable& table, LineWords& words) {
    const uint32_t present = table.present;
    words.present = present;
    words.g = integerOf(table, present, wordSlot('g'));
    words.m = integerOf(table, present, wordSlot('m'));
    words.unused = 0;
    words.f = decimalOf<padded>(table, present, wordSlot('f'));
    words.s = decimalOf<padded>(table, present, wordSlot('s'));
    words.u = decimalOf<padded>(table, present, wordSlot('u'));
    words.v = decimalOf<padded>(table, present, wordSlot('v'));
    words.x = decimalOf<padded>(table, present, wordSlot('x'));
    words.y = decimalOf<padded>(table, present, wordSlot('y'));
}

}  // namespace

void convertWords(const WordTable& table, LineWords& words) {
    convert<false>(table, words);
}

#if defined(__SSE2__)
namespace {

// Bit i of the result: byte i of the 16 is a word letter (either case).
inline uint32_t letterBits(__m128i bytes) {
    const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));  // only 'F' and 'f' give 'f', and so on
    const __m128i fgm = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('f')),
                                                  _mm_cmpeq_epi8(lower, _mm_set1_epi8('g'))),
                                     _mm_cmpeq_epi8(lower, _mm_set1_epi8('m')));
    const __m128i rsu = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('r')),
                                                  _mm_cmpeq_epi8(lower, _mm_set1_epi8('s'))),
                                     _mm_cmpeq_epi8(lower, _mm_set1_epi8('u')));
    const __m128i vxy = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('v')),
                                                  _mm_cmpeq_epi8(lower, _mm_set1_epi8('x'))),
                                     _mm_cmpeq_epi8(lower, _mm_set1_epi8('y')));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(fgm, rsu), vxy)));
}

inline uint32_t blankBits(__m128i bytes) {
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
    return static_cast<uint32_t>(_mm_movemask_epi8(blank));
}

// Bit i of the result: byte i of the 16 is not an ASCII digit.
inline uint32_t nonDigitBits(__m128i bytes) {
    const __m128i value = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
    return ~static_cast<uint32_t>(_mm_movemask_epi8(digit)) & 0xffff;
}

inline uint32_t pointBits(__m128i bytes) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
}

// The slots whose words are decimals, and where each is kept; g and m are
// integers and r is not kept.
constexpr uint32_t kDecimalSlots = wordBit('f') | wordBit('s') | wordBit('u') | wordBit('v') | wordBit('x') | wordBit('y');
constexpr double LineWords::* kDecimalOf[9] = {&LineWords::f, nullptr,       nullptr,       nullptr,      &LineWords::s,
                                               &LineWords::u, &LineWords::v, &LineWords::x, &LineWords::y};
static_assert(wordSlot('f') == 0 && wordSlot('s') == 4 && wordSlot('u') == 5 && wordSlot('v') == 6 &&
              wordSlot('x') == 7 && wordSlot('y') == 8);

// Lines up to 63 bytes. Returns false, having changed nothing, when a blank
// stands inside a word's text ("X1 0"), which needs the compacting scan.
bool readShortLine(char* line, size_t length, LineWords& words, RepeatedWords* repeats) {
    // The first 16 bytes are read whatever the length (the padding allows
    // it; bits past the line are masked off below).
    __m128i bytes;
    std::memcpy(&bytes, line, 16);
    uint64_t letters = letterBits(bytes), blanks = blankBits(bytes);
    // Classified here once for all the numbers of the line.
    uint64_t nonDigits = nonDigitBits(bytes), points = pointBits(bytes);
    for (size_t at = 16; at < length; at += 16) {
        std::memcpy(&bytes, line + at, 16);
        letters |= uint64_t(letterBits(bytes)) << at;
        blanks |= uint64_t(blankBits(bytes)) << at;
        nonDigits |= uint64_t(nonDigitBits(bytes)) << at;
        points |= uint64_t(pointBits(bytes)) << at;
    }
    const uint64_t inLine = (uint64_t(1) << length) - 1;
    letters &= inLine;
    blanks &= inLine;
    if (letters == 0) {
        words = LineWords{};
        return true;  // bytes before the first letter belong to no word
    }
    // A blank followed by a byte that is neither blank nor letter, after the
    // first letter, lies inside a text.
    const uint64_t plain = inLine & ~letters & ~blanks;
    const uint64_t afterFirst = ~((uint64_t(2) << std::countr_zero(letters)) - 1);
    if (blanks & (plain >> 1) & afterFirst) return false;

    // Each word is converted where it is found; a repeated letter converts
    // again and the last occurrence wins, as in the table.
    words = LineWords{};
    // A stop at the line's end too, so that every text ends at one.
    const uint64_t stops = letters | blanks | uint64_t(1) << length;
    const unsigned char* lineBytes = reinterpret_cast<const unsigned char*>(line);
    while (letters != 0) {
        const unsigned at = static_cast<unsigned>(std::countr_zero(letters));
        letters &= letters - 1;
        // The text runs to the next stop; the classes of its bytes from bit 0.
        const unsigned from = at + 1;  // below 64
        const size_t textLength = static_cast<size_t>(std::countr_zero(stops >> from));
        char* text = line + from;
        const int slot = tokenizerDetail::kSlotOf[lineBytes[at]];
        words.present |= uint32_t(1) << slot;
        if ((uint32_t(1) << slot) & kDecimalSlots) {
            const int repeat = slot == wordSlot('s') ? 0 : slot == wordSlot('f') ? 1 : -1;
            if (repeats && repeat >= 0 && textLength - 1 < 8) {
                // The text's bytes, little-endian (this path is x86's): the
                // bytes past the text are masked off.
                uint64_t textBytes;
                std::memcpy(&textBytes, text, 8);
                textBytes &= ~uint64_t(0) >> (64 - 8 * textLength);
                if (repeats->length[repeat] != textLength || repeats->text[repeat] != textBytes) {
                    repeats->text[repeat] = textBytes;
                    repeats->length[repeat] = textLength;
                    repeats->value[repeat] = parseDecimalClassified(text, textLength, nonDigits >> from, points >> from);
                }
                words.*kDecimalOf[slot] = repeats->value[repeat];
                continue;
            }
            words.*kDecimalOf[slot] = parseDecimalClassified(text, textLength, nonDigits >> from, points >> from);
        } else if (slot != wordSlot('r')) {
            // One or two digits, as g and m nearly always are, without the call.
            const uint64_t textNonDigits = (nonDigits >> from) & ((uint64_t(1) << textLength) - 1);
            int32_t value;
            if (textLength - 1 < 2 && textNonDigits == 0) {
                const int32_t first = lineBytes[from] - '0';
                value = textLength == 1 ? first : first * 10 + (lineBytes[from + 1] - '0');
            } else {
                value = parseInteger(text, textLength);
            }
            (slot == wordSlot('g') ? words.g : words.m) = value;
        }
    }
    return true;
}

}  // namespace
#endif

void readLineWords(char* line, size_t length, LineWords& words, RepeatedWords* repeats) {
#if defined(__SSE2__)
    if (length < 64 && readShortLine(line, length, words, repeats)) return;
#else
    (void)repeats;
#endif
    convert<true>(tokenizeLine(line, length), words);
}
