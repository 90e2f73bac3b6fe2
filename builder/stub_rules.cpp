// stub_rules.cpp: the stubs' name rules and the kinds of files, told from their bytes.
//
// The Linux rules follow installer/paths.cpp (InstallPath and SplitName) step for step, so that
// a name refused here is exactly one the Linux stub would refuse, and the reverse; what depends
// on the user's machine (HOME, the current folder) is left to the stub.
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

std::string WindowsFault(std::string_view name) {
    if (name.empty() || IsWindowsSeparator(name.back())) return "Output name names no file";
    std::string_view rest = name;
    if (IsDriveStart(rest)) rest.remove_prefix(2);
    const std::vector<std::string_view> parts = Parts(rest, "\\/");
    for (const std::string_view part : parts)
        if (part == "..") return "Output name leads out of its folder (\"..\")";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k == 0 && parts[k] == "~" && parts.size() > 1) continue;  // the user's profile
        if (!IsWindowsName(parts[k]))
            return "Output name is no Windows file name (a ':' past the drive, <>\"|?*, a "
                   "control byte, a trailing dot or space, or a device name such as NUL)";
    }
    if (parts.empty()) return "Output name names no file";
    return {};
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
