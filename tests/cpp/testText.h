// Helpers shared by the C++ tests.
#pragma once

#include <cstdio>
#include <string>

// A byte string for a failure message: printable ASCII as it is, other bytes
// as \xNN, long texts cut to their first 200 characters.
inline std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out.size() > 200 ? out.substr(0, 200) + "...(" + std::to_string(text.size()) + " bytes)" : out;
}
