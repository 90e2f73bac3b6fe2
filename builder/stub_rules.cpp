// stub_rules.cpp: the stubs' name rules and the kinds of files, told from their bytes.
//
// The Linux rules follow installer/paths.cpp (InstallPath and SplitName) step for step, so that
// a name refused here is exactly one the Linux stub would refuse, and the reverse; what depends
// on the user's machine (HOME, the current folder) is left to the stub. The Windows rules follow
// installer/windows/paths.cpp (InstallPath and ShortcutFile) in the same way.
#include "builder/stub_rules.h"

#include <cstdint>
#include <vector>

#include "builder/output_names.h"
#include "compress/stream.h"

namespace pondrel {

namespace {

constexpr std::size_t kSniffBytes = 4096;
constexpr std::int64_t kPeOffsetAt = 0x3C;

// The first `n` bytes of a file (fewer when it is shorter; none when it cannot be read).
std::string Head(const std::string& file, std::size_t n) {
    std::string bytes(n, '\0');
    try {
        FileStream in(file, FileStream::Mode::OpenRead);
        bytes.resize(ReadFully(in, bytes.data(), n));
    } catch (const StreamError&) {
        bytes.clear();
    }
    return bytes;
}

bool IsDriveStart(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

bool IsWindowsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The parts of `name` split at any of `separators`, without empty and "." parts.
std::vector<std::string_view> Parts(std::string_view name, std::string_view separators) {
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        const std::size_t sep = name.find_first_of(separators);
        const std::string_view part = name.substr(0, sep);
        name.remove_prefix(sep == std::string_view::npos ? name.size() : sep + 1);
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

std::string LinuxFault(std::string_view name) {
    if (name.find('\\') != std::string_view::npos || IsDriveStart(name))
        return "Output name is a Windows path (a drive or '\\'), which the Linux installer can "
               "not place";
    if (name.find('\0') != std::string_view::npos) return "Output name holds a NUL byte";
    std::string_view rest = name;
    if (rest == "~" || rest.substr(0, 2) == "~/") rest.remove_prefix(1);
    const std::vector<std::string_view> parts = Parts(rest, "/");
    for (const std::string_view part : parts)
        if (part == "..") return "Output name leads out of its folder (\"..\")";
    if (parts.empty() || name.back() == '/') return "Output name names no file";
    return {};
}

// True when `text` is UTF-8 as the Windows stub reads it into UTF-16 (its library's conversion): no
// overlong form, no code point past U+10FFFF; a surrogate's three bytes it takes, as a UTF-16
// surrogate of its own, which NTFS keeps in a name.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80   ? 1
                              : c < 0xC2 ? 0
                              : c < 0xE0 ? 2
                              : c < 0xF0 ? 3
                              : c < 0xF5 ? 4
                                         : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        const unsigned second = n > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c == 0xE0 && second < 0xA0) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second >= 0x90))
            return false;
        i += n;
    }
    return true;
}

// The fault of the parts of a relative Windows name (an output name past its drive, root or
// profile, or a shortcut name): a ".." part, a part Windows does not keep as written, a name that
// is not UTF-8, no part left; `what` begins the text ("Output name", "Shortcut name").
std::string WindowsPartsFault(const std::string& what, std::string_view rest,
                              std::string_view whole, const char* not_kept) {
    const std::vector<std::string_view> parts = Parts(rest, "\\/");
    for (const std::string_view part : parts)
        if (part == "..") return what + " leads out of its folder (\"..\")";
    for (const std::string_view part : parts)
        if (!IsWindowsName(part)) return what + " is no Windows file name (" + not_kept + ")";
    if (!IsUtf8(whole)) return what + " is not UTF-8";
    if (parts.empty()) return what + " names no file";
    return {};
}

std::string WindowsFault(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return "Output name holds a NUL byte";
    if (name.empty() || IsWindowsSeparator(name.back())) return "Output name names no file";
    std::string_view rest = name;
    if (IsDriveStart(rest)) {
        if (rest.size() > 2 && !IsWindowsSeparator(rest[2]))
            return "Output name names a drive without its folder (\"c:\\...\" names the drive's "
                   "top folder)";
        rest.remove_prefix(2);
    } else if (rest.size() >= 2 && IsWindowsSeparator(rest[0]) && IsWindowsSeparator(rest[1])) {
        return "Output name is a network path (\\\\server\\share), which the Windows installer "
               "can not place";
    } else if (rest == "~" || (rest.size() >= 2 && rest[0] == '~' && IsWindowsSeparator(rest[1]))) {
        rest.remove_prefix(1);  // the user's profile
    }
    return WindowsPartsFault("Output name", rest, name,
                             "a ':' past the drive, <>\"|?*, a control byte, a trailing dot or "
                             "space, or a device name such as NUL");
}

}  // namespace

StubKind StubKindOf(const std::string& header_file) {
    const std::string head = Head(header_file, kPeOffsetAt + 4);
    if (head.size() >= 4 && head.compare(0, 4,
                                         "\x7F"
                                         "ELF") == 0)
        return StubKind::Linux;
    if (head.size() < kPeOffsetAt + 4 || head.compare(0, 2, "MZ") != 0) return StubKind::Unknown;
    std::int64_t at = 0;
    for (int i = 3; i >= 0; --i)
        at =
            (at << 8) | static_cast<unsigned char>(head[static_cast<std::size_t>(kPeOffsetAt + i)]);
    try {
        FileStream in(header_file, FileStream::Mode::OpenRead);
        if (at + 4 > in.Size()) return StubKind::Unknown;
        in.Seek(at);
        char signature[4] = {};
        if (ReadFully(in, signature, 4) == 4 &&
            std::string_view(signature, 4) == std::string_view("PE\0\0", 4))
            return StubKind::Windows;
    } catch (const StreamError&) {
    }
    return StubKind::Unknown;
}

std::string OutputNameFault(StubKind stub, std::string_view name) {
    switch (stub) {
        case StubKind::Linux:
            return LinuxFault(name);
        case StubKind::Windows:
            return WindowsFault(name);
        case StubKind::Unknown:
            break;
    }
    return {};
}

std::string ShortcutNameFault(StubKind stub, std::string_view name) {
    if (stub != StubKind::Windows || name.empty()) return {};
    return WindowsPartsFault("Shortcut name", name, name,
                             "a ':', <>\"|?*, a control byte, a trailing dot or space, or a "
                             "device name such as NUL");
}

std::string SameOutputKey(StubKind stub, std::string_view name) {
    std::string key;
    if (stub == StubKind::Windows) {
        std::string_view rest = name;
        if (IsDriveStart(rest)) {
            key += static_cast<char>(rest[0] | 0x20);
            key += ':';
            rest.remove_prefix(2);
        }
        if (!rest.empty() && IsWindowsSeparator(rest.front())) key += '\\';
        for (const std::string_view part : Parts(rest, "\\/")) {
            for (const char c : part)
                key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            key += '\\';
        }
        return key;
    }
    std::string_view rest = name;
    if (rest == "~" || rest.substr(0, 2) == "~/") {
        key += '~';
        rest.remove_prefix(1);
    }
    if (!rest.empty() && rest.front() == '/') key += '/';
    for (const std::string_view part : Parts(rest, "/")) {
        key += part;
        key += '/';
    }
    return key;
}

Runnable RunnableKind(const std::string& file) {
    const std::string head = Head(file, kSniffBytes);
    if (head.compare(0, 4,
                     "\x7F"
                     "ELF") == 0 ||
        head.compare(0, 2, "#!") == 0)
        return Runnable::Program;
    for (const char c : head) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v' && b != 0x1B)
            return Runnable::Neither;
    }
    return Runnable::Text;
}

}  // namespace pondrel
