// ini_file.cpp: reading and writing keys of a plain-text INI file, keeping every other byte.
#include "app/ini_file.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "builder/output_file.h"
#include "compress/stream.h"

namespace pondrel {

namespace {

// An INI file larger than this is not one the program wrote; it is refused rather than loaded.
constexpr std::int64_t kMaxIniSize = std::int64_t{16} << 20;
// The longest value a read returns, in bytes.
constexpr std::size_t kMaxValue = 2047;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

char LowerAsciiChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) return false;
    return true;
}

// The file's bytes; nullopt when it does not exist. `ok` is false when it exists but cannot be
// read as an INI file (not a regular file, unreadable, too large); `fault` then says why.
struct Contents {
    bool exists = false;
    bool ok = true;
    std::string bytes;
    std::string fault;
};

Contents LoadContents(const std::string& path) {
    Contents c;
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) return c;
    c.exists = true;
    if (st.type() != std::filesystem::file_type::regular) {
        c.ok = false;
        c.fault = path + ": not a regular file";
        return c;
    }
    try {
        FileStream in(path, FileStream::Mode::OpenRead);
        char buf[8192];
        for (;;) {
            const std::size_t n = in.Read(buf, sizeof buf);
            if (n == 0) break;
            if (static_cast<std::int64_t>(c.bytes.size() + n) > kMaxIniSize) {
                c.ok = false;
                c.fault = path + ": too large for an INI file";
                c.bytes.clear();
                return c;
            }
            c.bytes.append(buf, n);
        }
    } catch (const StreamError& e) {
        c.ok = false;
        c.fault = e.what();
        c.bytes.clear();
    }
    return c;
}

// One line of the file: where its text starts, its length without the line end, and the length
// of its line end (0 for a last line without one).
struct Line {
    std::size_t start = 0;
    std::size_t length = 0;
    std::size_t end_length = 0;
};

std::vector<Line> SplitLines(const std::string& bytes) {
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t nl = bytes.find('\n', at);
        Line line;
        line.start = at;
        if (nl == std::string::npos) {
            line.length = bytes.size() - at;
            at = bytes.size();
        } else {
            line.length = nl - at;
            line.end_length = 1;
            if (line.length > 0 && bytes[nl - 1] == '\r') {
                --line.length;
                line.end_length = 2;
            }
            at = nl + 1;
        }
        lines.push_back(line);
    }
    return lines;
}

// What a line is: a section header (name set), a key line (key and value set), or other text.
struct Parsed {
    enum class Kind { Other, Section, Key } kind = Kind::Other;
    std::string_view name;     // section name or key
    std::string_view value;    // key lines: the value, blanks around it removed
    std::size_t value_at = 0;  // key lines: offset of the text after "=" within the line
};

Parsed ParseLine(std::string_view text) {
    Parsed p;
    const std::string_view t = Trim(text);
    if (t.empty() || t.front() == ';' || t.front() == '#') return p;
    if (t.front() == '[') {
        const std::size_t close = t.find(']');
        if (close == std::string_view::npos) return p;
        p.kind = Parsed::Kind::Section;
        p.name = Trim(t.substr(1, close - 1));
        return p;
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return p;
    p.kind = Parsed::Kind::Key;
    p.name = Trim(text.substr(0, eq));
    p.value = Trim(text.substr(eq + 1));
    p.value_at = eq + 1;
    while (p.value_at < text.size() && IsBlank(text[p.value_at])) ++p.value_at;
    return p;
}

// Where a key stands in the file.
struct Place {
    bool section_found = false;
    std::size_t section_end = 0;  // index of the line after the section's last non-blank line
    bool key_found = false;
    std::size_t key_line = 0;
};

Place Locate(const std::string& bytes, const std::vector<Line>& lines, std::string_view section,
             std::string_view key) {
    Place place;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view text(bytes.data() + lines[i].start, lines[i].length);
        const Parsed p = ParseLine(text);
        if (p.kind == Parsed::Kind::Section) {
            // Only the first section of that name counts.
            if (place.section_found) break;
            inside = SameName(p.name, section);
            if (inside) {
                place.section_found = true;
                place.section_end = i + 1;
            }
            continue;
        }
        if (!inside) continue;
        if (!Trim(text).empty()) place.section_end = i + 1;
        if (p.kind == Parsed::Kind::Key && SameName(p.name, key)) {
            place.key_found = true;
            place.key_line = i;
            break;
        }
    }
    return place;
}

// A value cut to kMaxValue bytes without splitting a UTF-8 sequence.
std::string CutValue(std::string_view value) {
    if (value.size() <= kMaxValue) return std::string(value);
    std::size_t n = kMaxValue;
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    return std::string(value.substr(0, n));
}

bool IsDecimal(std::string_view s, bool* non_zero) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (c != '0') *non_zero = true;
    }
    return true;
}

bool IsHex(std::string_view s, bool* non_zero) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
        if (c != '0') *non_zero = true;
    }
    return true;
}

// True when an existing regular file may not be written: no owner write permission, or this
// process may not write it. A replace by rename would otherwise pass over a read-only file.
bool IsReadOnly(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || st.type() != std::filesystem::file_type::regular) return false;
    if ((st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
        return true;
#ifndef _WIN32
    return ::access(path.c_str(), W_OK) != 0;
#else
    return false;
#endif
}

void Replace(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    const bool existed = !ec && st.type() == std::filesystem::file_type::regular;
    OutputFile out(path);
    out.Write(bytes.data(), bytes.size());
    out.Finish();
    // The file keeps its permissions across the replace.
    if (existed) std::filesystem::permissions(out.TemporaryPath(), st.permissions(), ec);
    out.Commit();
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::optional<std::string> IniFile::ReadString(const std::string& section,
                                               const std::string& key) const {
    const Contents c = LoadContents(path_);
    if (!c.exists || !c.ok) return std::nullopt;
    const std::vector<Line> lines = SplitLines(c.bytes);
    const Place place = Locate(c.bytes, lines, section, key);
    if (!place.key_found) return std::nullopt;
    const Line& line = lines[place.key_line];
    const Parsed p = ParseLine(std::string_view(c.bytes.data() + line.start, line.length));
    return CutValue(p.value);
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    std::optional<std::string> value = ReadString(section, key);
    return value ? *value : fallback;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
    const std::optional<std::string> value = ReadString(section, key);
    if (!value) return fallback;
    std::string_view s = *value;
    bool non_zero = false;
    if (!s.empty() && s.front() == '$') return IsHex(s.substr(1), &non_zero) ? non_zero : fallback;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return IsHex(s.substr(2), &non_zero) ? non_zero : fallback;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    // Any number too large for an integer still has a non-zero digit: on.
    return IsDecimal(s, &non_zero) ? non_zero : fallback;
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
    // A line break in a name or value would let the text write lines of its own into the file.
    const auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != s.npos; };
    if (breaks(section) || breaks(key) || breaks(value))
        throw IniError(path_ + ": cannot write " + key + ": the text holds a line break");
    if (section.find(']') != std::string::npos || key.find('=') != std::string::npos ||
        Trim(key).empty() || Trim(key).front() == '[' || Trim(key).front() == ';')
        throw IniError(path_ + ": cannot write the key \"" + key + "\": not a valid name");

    const Contents c = LoadContents(path_);
    if (!c.ok) throw IniError("cannot write the INI file " + c.fault);
    if (IsReadOnly(path_)) throw IniError(path_ + ": cannot write the INI file: it is read-only");

    const std::string& old = c.bytes;
    const std::string eol = old.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::vector<Line> lines = SplitLines(old);
    const Place place = Locate(old, lines, section, key);

    std::string out;
    if (place.key_found) {
        const Line& line = lines[place.key_line];
        const Parsed p = ParseLine(std::string_view(old.data() + line.start, line.length));
        out = old.substr(0, line.start + p.value_at) + value + old.substr(line.start + line.length);
    } else {
        const std::string key_line = key + "=" + value;
        if (place.section_found) {
            const std::size_t at =
                place.section_end < lines.size() ? lines[place.section_end].start : old.size();
            out = old.substr(0, at);
            if (!out.empty() && out.back() != '\n') out += eol;
            out += key_line + eol + old.substr(at);
        } else {
            out = old;
            if (!out.empty() && out.back() != '\n') out += eol;
            out += "[" + section + "]" + eol + key_line + eol;
        }
    }
    try {
        Replace(path_, out);
    } catch (const StreamError& e) {
        throw IniError(std::string("cannot write the INI file ") + e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        throw IniError(path_ + ": cannot write the INI file: " + e.what());
    }
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

std::string IniFileNameFor(const std::string& program_file) {
    std::filesystem::path p(program_file);
    p.replace_extension(".ini");
    return p.string();
}

}  // namespace pondrel
