// file_mask.cpp: the file-mask test. Names are decoded into code points (a stray byte stays a
// character of its own), lower-cased, split at the first "." and compared part by part.
#include "builder/file_mask.h"

#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <vector>

#ifndef _WIN32
#include <locale.h>
#include <wctype.h>
#endif

namespace pondrel {

namespace {

// One character of a name: a Unicode code point, or a byte that is not part of a well-formed
// UTF-8 sequence, kept apart from every code point (kStray + the byte).
using Char = std::uint32_t;
constexpr Char kStray = 0x110000;

std::vector<Char> Decode(std::string_view s) {
    std::vector<Char> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        Char cp = 0;
        Char min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1Fu, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0Fu, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07u, min = 0x10000;
        }
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(kStray + b0);
            ++i;
        }
    }
    return out;
}

// Lower-cases every letter: through the C.UTF-8 locale's case mapping where the system has it,
// else A to Z only. The locale object is made once and never changes.
class LowerCaser {
  public:
    LowerCaser() {
#ifndef _WIN32
        locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
#endif
    }
    ~LowerCaser() {
#ifndef _WIN32
        if (locale_ != static_cast<locale_t>(nullptr)) ::freelocale(locale_);
#endif
    }
    LowerCaser(const LowerCaser&) = delete;
    LowerCaser& operator=(const LowerCaser&) = delete;

    Char Lower(Char c) const {
        if (c >= kStray) return c;
        if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
#ifdef _WIN32
        return static_cast<Char>(std::towlower(static_cast<wint_t>(c)));
#else
        if (locale_ == static_cast<locale_t>(nullptr)) return c;
        return static_cast<Char>(::towlower_l(static_cast<wint_t>(c), locale_));
#endif
    }

  private:
#ifndef _WIN32
    locale_t locale_ = static_cast<locale_t>(nullptr);
#endif
};

const LowerCaser& Caser() {
    static const LowerCaser caser;
    return caser;
}

bool MatchPart(const std::vector<Char>& s, const std::vector<Char>& p) {
    if (p.size() == 1 && p[0] == '*') return true;
    if (p.empty()) return s.empty();
    std::size_t star = 0;
    while (star < p.size() && p[star] != '*') ++star;
    // A "*" after the first character ends a prefix; a first "*" is an ordinary character.
    const bool prefix = star >= 1 && star < p.size();
    const std::size_t length = prefix ? star : p.size();
    if (s.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (p[i] != '?' && p[i] != s[i]) return false;
    return prefix || s.size() == length;
}

// The longest extension part taken, in characters.
constexpr std::size_t kMaxExtension = 999;

// Splits at the first "." into the lower-cased name part and extension part.
void Split(std::string_view text, std::string_view missing_extension, std::vector<Char>* name,
           std::vector<Char>* extension) {
    const std::size_t dot = text.find('.');
    *name = Decode(text.substr(0, dot));
    if (dot == std::string_view::npos) {
        *extension = Decode(missing_extension);
    } else {
        *extension = Decode(text.substr(dot + 1));
        if (extension->size() > kMaxExtension) extension->resize(kMaxExtension);
    }
    const LowerCaser& caser = Caser();
    for (Char& c : *name) c = caser.Lower(c);
    for (Char& c : *extension) c = caser.Lower(c);
}

}  // namespace

bool MatchMaskPart(std::string_view s, std::string_view p) {
    return MatchPart(Decode(s), Decode(p));
}

bool MatchFileMask(std::string_view name, std::string_view mask) {
    std::vector<Char> mask_name, mask_extension, name_part, extension_part;
    Split(mask, "*", &mask_name, &mask_extension);
    Split(name, "", &name_part, &extension_part);
    return MatchPart(name_part, mask_name) && MatchPart(extension_part, mask_extension);
}

bool HasMaskCharacters(std::string_view text) {
    return text.find_first_of("*?") != std::string_view::npos;
}

}  // namespace pondrel
