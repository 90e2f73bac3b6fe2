// find_files.cpp: the mask test and the folder search of the project list.
#include "app/find_files.h"

#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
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

#ifndef _WIN32
// An open folder, closed when it goes.
class Folder {
  public:
    explicit Folder(const std::string& path) : dir_(::opendir(path.empty() ? "." : path.c_str())) {}
    ~Folder() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};
#endif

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

void FindFiles(std::vector<std::string>* list, std::string folder, std::string_view mask,
               bool all_attributes) {
    if (list == nullptr) return;
    list->clear();
#ifdef _WIN32
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
#else
    if (!folder.empty() && folder.back() != '/') folder += '/';
#endif
    bool recurse = false;
    std::string_view pattern = mask;
    if (mask.size() > 2) {
        const std::string_view tail = mask.substr(mask.size() - 2);
        if (tail[0] == '/' && (tail[1] == 'S' || tail[1] == 's')) {
            recurse = true;
            pattern = mask.substr(0, mask.size() - 2);
        }
    }
#ifndef _WIN32
    const Folder dir(folder);
    if (dir.get() == nullptr) return;
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st;
        // The entry itself, not what a link points to: links are never followed into, so a
        // link to a parent folder cannot make the search endless.
        const bool known = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (recurse && known && S_ISDIR(st.st_mode)) {
            std::vector<std::string> sub;
            FindFiles(&sub, folder + name, mask, all_attributes);
            for (std::string& path : sub) list->push_back(std::move(path));
        }
        // The plain kinds: a regular file that its owner may write.
        const bool plain = known && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) != 0;
        if ((all_attributes || plain) && MatchFileMask(name, pattern))
            list->push_back(folder + name);
    }
#else
    // The same walk through the standard library; entries come in the system's order.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code st_ec;
        const std::filesystem::file_status st = it->symlink_status(st_ec);
        const bool known = !st_ec;
        if (recurse && known && st.type() == std::filesystem::file_type::directory) {
            std::vector<std::string> sub;
            FindFiles(&sub, folder + name, mask, all_attributes);
            for (std::string& path : sub) list->push_back(std::move(path));
        }
        const bool plain = known && st.type() == std::filesystem::file_type::regular &&
                           (st.permissions() & std::filesystem::perms::owner_write) !=
                               std::filesystem::perms::none;
        if ((all_attributes || plain) && MatchFileMask(name, pattern))
            list->push_back(folder + name);
    }
#endif
}

}  // namespace pondrel
