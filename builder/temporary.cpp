// Temporary names and the sweep of dead writers' temporaries (temporary.h).
//
// Design: the writer's identity is read once per process (and again in a child after fork):
// its id, its start time, and the tag of where both mean something. A sweep lists a folder once
// and keeps only the names that parse as temporaries with this process's tag, are regular files
// of this user, and whose writer is gone; every distinct writer is looked up once (one read of
// /proc/PID/stat). A target then removes the kept names of its own STEM. A folder of a hundred
// thousand files costs one listing per run, not one per file written there.

#include "builder/temporary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "compress/file_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#endif
#endif

namespace pondrel {

namespace {

constexpr std::string_view kMarker = ".pondrel-";
// A whole temporary name up to this length fits every common file system (eCryptfs, the least
// of them, takes 143 bytes), so the folder's own limit is asked only for longer ones.
constexpr std::size_t kAlwaysFits = 143;

std::uint32_t Fnv1a(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

void AppendHex(std::string& out, std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 15];
}

// The value of lower-case hex digits; false on any other byte.
bool ParseHex(std::string_view text, std::uint64_t& value) {
    value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

#ifdef _WIN32

std::uint64_t CreationTime(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

TemporaryWriter ReadThisWriter() {
    TemporaryWriter writer;
    writer.pid = ::GetCurrentProcessId();
    writer.start = CreationTime(::GetCurrentProcess());
    char host[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = sizeof host;
    if (!::GetComputerNameA(host, &length)) length = 0;
    writer.tag = Fnv1a(std::string_view(host, length));
    return writer;
}

std::uint32_t CurrentPid() {
    return ::GetCurrentProcessId();
}

#else

// Up to `limit` bytes of a small file; empty when it cannot be read.
std::string ReadSmallFile(const char* path, std::size_t limit) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

enum class Probe { Gone, Found, Unknown };

// The state (field 3) and start time (field 22) in /proc/PID/stat. The command name (field 2)
// is in parentheses and may hold spaces and parentheses itself: the fields after it begin after
// the last ')'.
Probe ReadProcessStat(const std::string& path, char& state, std::uint64_t& start) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? Probe::Gone : Probe::Unknown;
    char buffer[1024];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    const int read_error = errno;
    ::close(fd);
    if (n < 0) return read_error == ESRCH ? Probe::Gone : Probe::Unknown;
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    const std::size_t paren = text.rfind(')');
    if (paren == std::string_view::npos) return Probe::Unknown;
    std::string_view rest = text.substr(paren + 1);
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        if (value.empty()) return Probe::Unknown;
        if (field == 3) state = value.front();
        if (field == 22) {
            start = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') return Probe::Unknown;
                start = start * 10 + static_cast<std::uint64_t>(c - '0');
            }
        }
        rest.remove_prefix(end);
    }
    return Probe::Found;
}

TemporaryWriter ReadThisWriter() {
    TemporaryWriter writer;
    writer.pid = static_cast<std::uint32_t>(::getpid());
    char state = 0;
    if (ReadProcessStat("/proc/self/stat", state, writer.start) != Probe::Found) writer.start = 0;
    std::string where = ReadSmallFile("/etc/machine-id", 64);
    if (where.empty()) where = ReadSmallFile("/var/lib/dbus/machine-id", 64);
    where.resize(std::min(where.find('\n'), where.size()));
    char ns[64];
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
    where += '\n';
    if (n > 0) where.append(ns, static_cast<std::size_t>(n));
    writer.tag = Fnv1a(where);
    return writer;
}

std::uint32_t CurrentPid() {
    return static_cast<std::uint32_t>(::getpid());
}

#endif

// Calls `found(name, regular_file_of_this_user)` for every name in `folder`.
template <typename Found>
void ListFolder(const std::string& folder, Found found) {
#ifdef _WIN32
    const std::optional<std::wstring> pattern =
        WidePath(JoinPath(folder.empty() ? "." : folder, "*"));
    if (!pattern) return;
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW(pattern->c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = Utf8Path(entry.cFileName);
        if (name.find(kMarker) == std::string::npos) continue;
        found(name, (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                               FILE_ATTRIBUTE_REPARSE_POINT)) == 0);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
#else
    // The C interface: the installer stub is linked statically, and the library's folder
    // iterator would make it larger by a tenth.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                                  ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.find(kMarker) == std::string::npos) continue;  // stat() only what may be one
        struct stat st;
        found(name, ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(st.st_mode) && st.st_uid == ::geteuid());
    }
#endif
}

void RemoveTemporary(const std::string& folder, const std::string& name) {
#ifdef _WIN32
    RemoveFile(JoinPath(folder, name));
#else
    ::unlink((folder.empty() ? name : folder + "/" + name).c_str());
#endif
}

}  // namespace

TemporaryWriter ThisWriter() {
    // The identity of the process, read once; a child made by fork() reads its own.
    static const TemporaryWriter first = ReadThisWriter();
    return first.pid == CurrentPid() ? first : ReadThisWriter();
}

bool WriterIsGone(const TemporaryWriter& writer) {
    const TemporaryWriter self = ThisWriter();
    if (self.start == 0 || writer.tag != self.tag || writer.pid == 0) return false;
    if (writer.pid == self.pid) return writer.start != self.start;
#ifdef _WIN32
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, writer.pid);
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    bool gone = false;
    if (::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) gone = true;
    const std::uint64_t start = CreationTime(process);
    if (start != 0 && start != writer.start) gone = true;
    ::CloseHandle(process);
    return gone;
#else
    char state = 0;
    std::uint64_t start = 0;
    switch (ReadProcessStat("/proc/" + std::to_string(writer.pid) + "/stat", state, start)) {
        case Probe::Gone:
            return true;
        case Probe::Unknown:
            return false;
        case Probe::Found:
            break;
    }
    return state == 'Z' || state == 'X' || start != writer.start;
#endif
}

std::size_t TemporaryNameLimit(const std::string& folder, std::string_view name) {
    if (1 + name.size() + kTemporarySuffixSize <= kAlwaysFits) return kMaxNameBytes;
#ifdef _WIN32
    (void)folder;
    return kMaxNameBytes;
#else
    const char* path = folder.empty() ? "." : folder.c_str();
#ifdef __linux__
    // statfs() rather than pathconf(), which in a static program brings the mount table reader.
    struct statfs fs;
    const long limit = ::statfs(path, &fs) == 0 ? static_cast<long>(fs.f_namelen) : -1;
#else
    const long limit = ::pathconf(path, _PC_NAME_MAX);
#endif
    if (limit <= 0) return kMaxNameBytes;
    return std::min(static_cast<std::size_t>(limit), kMaxNameBytes);
#endif
}

std::string TemporaryStem(std::string_view name, std::size_t name_max) {
    if (1 + name.size() + kTemporarySuffixSize <= name_max) return std::string(name);
    constexpr std::size_t kHashPart = 1 + 8;  // "~" and the hash
    const std::size_t fixed = 1 + kTemporarySuffixSize + kHashPart;
    std::size_t cut = std::min(name_max > fixed ? name_max - fixed : 0, name.size());
    // Cut before the character that the byte at `cut` belongs to (a UTF-8 character has at most
    // three continuation bytes 10xxxxxx after its first byte).
    for (std::size_t back = 0; cut < name.size() && back <= 3 && back <= cut; ++back) {
        if ((static_cast<unsigned char>(name[cut - back]) & 0xC0) != 0x80) {
            cut -= back;
            break;
        }
    }
    std::string stem(name.substr(0, cut));
    stem += '~';
    AppendHex(stem, Fnv1a(name), 8);
    return stem;
}

std::string TemporaryName(std::string_view name, const TemporaryWriter& writer,
                          std::uint64_t unique, std::size_t name_max) {
    std::string out = ".";
    out += TemporaryStem(name, name_max);
    out += kMarker;
    AppendHex(out, writer.tag, 8);
    out += '-';
    AppendHex(out, writer.pid, 8);
    out += '-';
    AppendHex(out, writer.start, 16);
    out += '-';
    AppendHex(out, unique, 16);
    return out;
}

std::optional<ParsedTemporary> ParseTemporaryName(std::string_view file_name) {
    if (file_name.size() < 1 + kTemporarySuffixSize || file_name.front() != '.')
        return std::nullopt;
    const std::size_t stem_size = file_name.size() - 1 - kTemporarySuffixSize;
    std::string_view suffix = file_name.substr(1 + stem_size);
    if (suffix.substr(0, kMarker.size()) != kMarker) return std::nullopt;
    suffix.remove_prefix(kMarker.size());
    // TTTTTTTT-PPPPPPPP-SSSSSSSSSSSSSSSS-RRRRRRRRRRRRRRRR
    if (suffix[8] != '-' || suffix[17] != '-' || suffix[34] != '-') return std::nullopt;
    std::uint64_t tag, pid, start, unique;
    if (!ParseHex(suffix.substr(0, 8), tag) || !ParseHex(suffix.substr(9, 8), pid) ||
        !ParseHex(suffix.substr(18, 16), start) || !ParseHex(suffix.substr(35, 16), unique))
        return std::nullopt;
    ParsedTemporary parsed;
    parsed.stem = std::string(file_name.substr(1, stem_size));
    parsed.writer.tag = static_cast<std::uint32_t>(tag);
    parsed.writer.pid = static_cast<std::uint32_t>(pid);
    parsed.writer.start = start;
    return parsed;
}

bool TemporarySweep::Gone(const TemporaryWriter& writer) {
    const auto key = std::make_pair(writer.pid, writer.start);
    const auto found = gone_.find(key);
    if (found != gone_.end()) return found->second;
    const bool gone = WriterIsGone(writer);
    gone_.emplace(key, gone);
    return gone;
}

const TemporaryWriter& TemporarySweep::Writer() {
    if (!self_) self_ = ThisWriter();
    return *self_;
}

void TemporarySweep::Clean(const std::string& target) {
    const TemporaryWriter& self = Writer();
    if (self.start == 0) return;  // no writer can be judged
    const std::string folder(PathParent(target));
    const std::string name(PathFileName(target));
    if (target.find('\0') != std::string::npos || name.empty()) return;
    auto [at, fresh] = folders_.try_emplace(folder);
    std::multimap<std::string, std::string>& dead = at->second;
    if (fresh) {
        ListFolder(folder, [&](const std::string& file, bool own_regular_file) {
            std::optional<ParsedTemporary> parsed = ParseTemporaryName(file);
            if (!parsed || !own_regular_file || parsed->writer.tag != self.tag) return;
            if (Gone(parsed->writer)) dead.emplace(std::move(parsed->stem), file);
        });
    }
    if (dead.empty()) return;
    const auto range = dead.equal_range(TemporaryStem(name, TemporaryNameLimit(folder, name)));
    for (auto it = range.first; it != range.second; ++it) RemoveTemporary(folder, it->second);
    dead.erase(range.first, range.second);
}

}  // namespace pondrel
