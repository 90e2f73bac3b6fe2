// version.cpp: the version text from the build's own version.
#include "app/version.h"

#include <array>
#include <cstddef>
#include <string_view>

#ifndef PONDREL_VERSION
#define PONDREL_VERSION ""
#endif

namespace pondrel {

namespace {

// Parses "a.b.c" or "a.b.c.d", each part a decimal number of at most 16 bits; false otherwise.
bool ParseVersion(std::string_view text, std::array<unsigned, 4>* parts) {
    *parts = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t at = 0;
    for (;;) {
        // Tested before a part is stored, so a fifth one, as in "1.2.3.4.5", is refused instead of
        // written past the array.
        if (count == parts->size()) return false;
        std::size_t end = text.find('.', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(at, end - at);
        // An empty part means "1..2" or a trailing dot. Five digits at most keep value below
        // 100000, so it cannot overflow before the range check.
        if (part.empty() || part.size() > 5) return false;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 0xFFFF) return false;
        (*parts)[count++] = value;
        if (end == text.size()) break;
        at = end + 1;
    }
    return count >= 3;
}

}  // namespace

std::string VersionText(const std::string& version, int kind) {
    std::array<unsigned, 4> v{};
    // A failed parse can leave parts behind ("7.x" has already stored 7), so all four go back to
    // zero.
    if (!ParseVersion(version, &v)) v = {0, 0, 0, 0};
    const int parts = kind >= 1 && kind <= 3 ? kind : 4;
    std::string text = std::to_string(v[0]);
    for (int i = 1; i < parts; ++i) {
        text += '.';
        text += std::to_string(v[static_cast<std::size_t>(i)]);
    }
    return text;
}

std::string GetVersionText(int kind) {
    return VersionText(PONDREL_VERSION, kind);
}

}  // namespace pondrel
