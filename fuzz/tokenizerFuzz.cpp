// One G-code line through tokenizeLine and the word reads, checked against a
// plain, obviously-right model: a byte-by-byte scan into strings, and the C
// library's own strtod and strtoll on a zero-terminated copy of each text.
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "lines/lineWords.h"
#include "lines/tokenizer.h"
#include "../tests/cpp/wordReads.h"

namespace {

void fail(const char* what, char letter) {
    std::fprintf(stderr, "tokenizer model mismatch: %s of '%c'\n", what, letter);
    std::abort();
}

struct ModelTable {
    bool present[256] = {};
    std::string text[256];
};

bool isWordLetter(unsigned char c) {
    return std::memchr(kWordLetters, c, sizeof kWordLetters) != nullptr && c != 0;
}

// The scan as described for job files: fold A..Z, a word letter starts its
// text afresh, blanks and line feeds vanish, other bytes join the word in force.
ModelTable modelTokenize(const uint8_t* data, size_t size) {
    ModelTable model;
    int inForce = -1;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (isWordLetter(c)) {
            inForce = c;
            model.present[c] = true;
            model.text[c].clear();
        } else if (c == ' ' || c == '\n') {
            continue;
        } else if (inForce >= 0) {
            model.text[inForce] += static_cast<char>(c);
        }
    }
    return model;
}

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

int32_t modelInteger(const std::string& text) {
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly size + 1 bytes, so that a read or write past line[length] is caught.
    std::unique_ptr<char[]> line(new char[size + 1]);
    if (size > 0) std::memcpy(line.get(), data, size);
    line[size] = 'x';  // the borrowed byte holds something a number could continue with

    const WordTable table = tokenizeLine(line.get(), size);
    const ModelTable model = modelTokenize(data, size);

    for (char letter : kWordLetters) {
        const unsigned char u = static_cast<unsigned char>(letter);
        if (hasWord(table, letter) != model.present[u]) fail("presence", letter);
        if (wordText(table, letter) != std::string_view(model.text[u])) fail("text", letter);
        // strtod and strtoll stop at a NUL inside the text, as the word reads must.
        const double expected = model.present[u] ? std::strtod(model.text[u].c_str(), nullptr) : 0.0;
        if (!sameBits(wordNumber(table, letter), expected)) fail("number", letter);
        if (wordText(table, letter) != std::string_view(model.text[u])) fail("text after the number read", letter);
        const int32_t integer = model.present[u] ? modelInteger(model.text[u]) : 0;
        if (wordInteger(table, letter) != integer) fail("integer", letter);
    }
    if (line[size] != 'x') fail("borrowed byte", '?');
    // Letters that never start a word are never present, folded or not.
    for (char letter : {'a', 'e', 'z', 'G', '#', '\0'}) {
        if (hasWord(table, letter)) fail("presence of a non-word letter", letter);
    }

    // The quick line path on a padded copy (padding of digits, which a read
    // past the line's end would take in) gives the model's values too.
    std::unique_ptr<char[]> padded(new char[size + kLinePadding + 1]);
    if (size > 0) std::memcpy(padded.get(), data, size);
    std::memset(padded.get() + size, '7', kLinePadding + 1);
    LineWords words;
    readLineWords(padded.get(), size, words);
    uint32_t present = 0;
    for (char letter : kWordLetters) {
        if (model.present[static_cast<unsigned char>(letter)]) present |= wordBit(letter);
    }
    if (words.present != present) fail("presence in the quick path", '?');
    const struct { char letter; double value; } decimals[] = {
        {'f', words.f}, {'s', words.s}, {'u', words.u}, {'v', words.v}, {'x', words.x}, {'y', words.y}};
    for (const auto& decimal : decimals) {
        const unsigned char u = static_cast<unsigned char>(decimal.letter);
        const double expected = model.present[u] ? std::strtod(model.text[u].c_str(), nullptr) : 0.0;
        if (!sameBits(decimal.value, expected)) fail("number in the quick path", decimal.letter);
    }
    if (words.g != (model.present['g'] ? modelInteger(model.text['g']) : 0)) fail("integer in the quick path", 'g');
    if (words.m != (model.present['m'] ? modelInteger(model.text['m']) : 0)) fail("integer in the quick path", 'm');
    return 0;
}
