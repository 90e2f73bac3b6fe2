// Paths as UTF-8 text (file_path.h).
//
// Design: the lexical functions work on the bytes and look at nothing but separators, so that
// they cost one pass over the path and no allocation but the result; the system calls are the
// plain POSIX ones, and on Windows the W functions (or the CRT's _w ones, whose errno texts the
// messages keep) on the path turned into UTF-16.

#include "compress/file_path.h"

#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <direct.h>
#else
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace pondrel {

namespace {

#ifdef _WIN32
// Compares ASCII ranges only, so neither the locale nor a byte of a multi-byte UTF-8 character can
// pass as a drive letter.
bool IsDriveLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast pointer; LocalFree must release it. If the call fails, `text` stays null,
    // which LocalFree accepts.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n != 0 ? Utf8Path(std::wstring_view(text, n)) : std::string();
    ::LocalFree(text);
    // System messages end in a line break, which would split the sentence a caller puts the reason
    // into.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}
#endif

std::size_t SkipSeparators(std::string_view path, std::size_t at) {
    while (at < path.size() && IsPathSeparator(path[at])) ++at;
    return at;
}

// The root of `path` in its normal form.
std::string NormalRoot(std::string_view root) {
    // A relative path has no root and must not gain one here.
    if (root.empty()) return {};
#ifdef _WIN32
    if (root.size() >= 2 && root[1] == ':' && IsDriveLetter(root[0]))
        return std::string(root.substr(0, 2)) + (root.size() > 2 ? "\\" : "");
    if (root.size() >= 2 && IsPathSeparator(root[0]) && IsPathSeparator(root[1]) &&
        (root.size() == 2 || !IsPathSeparator(root[2]))) {
        std::string out = "\\\\";
        std::size_t at = 2;
        // Copies at most the server and the share, each run of separators reduced to one:
        // "//srv//share/" becomes "\\srv\share\". A separator is added only where the root had
        // one.
        for (int part = 0; part < 2 && at < root.size(); ++part) {
            std::size_t end = at;
            while (end < root.size() && !IsPathSeparator(root[end])) ++end;
            out.append(root.substr(at, end - at));
            if (end < root.size()) out += '\\';
            at = SkipSeparators(root, end);
        }
        return out;
    }
    return "\\";
#else
    return "/";
#endif
}

}  // namespace

bool IsPathSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    // A backslash is an ordinary character in a POSIX file name, so it must not split a path here.
    return c == '/';
#endif
}

// The root includes the separators behind it, so what follows starts with a name or is empty. On
// Windows "c:/a" gives 3 and "c:a" gives 2; on either system "/usr" gives 1 and "usr/lib" gives 0.
std::size_t PathRootSize(std::string_view path) {
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0]))
        return SkipSeparators(path, 2);
    if (path.size() >= 3 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) &&
        !IsPathSeparator(path[2])) {
        // "\\server\share\": the server, the share, and the separators after each.
        std::size_t at = 2;
        // A path that ends early, such as "\\srv", is root from end to end; both inner steps stop
        // at its size.
        for (int part = 0; part < 2; ++part) {
            while (at < path.size() && !IsPathSeparator(path[at])) ++at;
            at = SkipSeparators(path, at);
        }
        return at;
    }
#endif
    return SkipSeparators(path, 0);
}

bool IsAbsolutePath(std::string_view path) {
#ifdef _WIN32
    // "c:a" depends on the drive's current folder, so it is not absolute. Nor is "\a", which lacks
    // a drive and fails both tests.
    if (path.size() >= 3 && path[1] == ':' && IsDriveLetter(path[0]))
        return IsPathSeparator(path[2]);
    return path.size() >= 3 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) &&
           !IsPathSeparator(path[2]);
#else
    return !path.empty() && path[0] == '/';
#endif
}

// Returns a view into `path`, valid only as long as the caller's text. A path ending in a
// separator has an empty file name, and the root is never part of one.
std::string_view PathFileName(std::string_view path) {
    const std::size_t root = PathRootSize(path);
    std::size_t start = path.size();
    while (start > root && !IsPathSeparator(path[start - 1])) --start;
    return path.substr(start);
}

// The first loop drops the last name, the second the separators before it, and neither goes into
// the root: "/a//b" gives "/a", "/a" gives "/", and "a" gives an empty view. With a trailing
// separator only that goes: "a/b/" gives "a/b".
std::string_view PathParent(std::string_view path) {
    const std::size_t root = PathRootSize(path);
    std::size_t end = path.size();
    while (end > root && !IsPathSeparator(path[end - 1])) --end;
    while (end > root && IsPathSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

std::string_view PathRelativePart(std::string_view path) {
    return path.substr(PathRootSize(path));
}

// `rest` is appended without being examined, so an absolute one does not replace `base`: "/a" and
// "/b" give "/a//b". Callers that care test it first, as the POSIX AbsolutePath does.
std::string JoinPath(std::string_view base, std::string_view rest) {
    std::string out(base);
    if (base.empty()) return std::string(rest);
    if (rest.empty()) return out;
    const bool bare_drive = PathRootSize(base) == base.size() && !IsPathSeparator(base.back());
    if (!IsPathSeparator(base.back()) && !bare_drive) out += kPathSeparator;
    out.append(rest);
    return out;
}

// Purely lexical: "a/./b//../c" becomes "a/c" without asking the file system. If a part dropped by
// ".." is a link, the result can name a different folder than the system would reach.
std::string NormalPath(std::string_view path) {
    if (path.empty()) return {};
    const std::size_t root_size = PathRootSize(path);
    std::string out = NormalRoot(path.substr(0, root_size));
    const std::size_t base = out.size();
    std::vector<std::size_t> starts;  // where each part kept so far begins in `out`
    std::size_t at = root_size;
    while (at < path.size()) {
        std::size_t end = at;
        while (end < path.size() && !IsPathSeparator(path[end])) ++end;
        const std::string_view part = path.substr(at, end - at);
        at = SkipSeparators(path, end);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A kept ".." cannot be cancelled by the next one, so "../../a" keeps both.
            if (!starts.empty() && std::string_view(out).substr(starts.back()) != "..") {
                // Cuts the part together with the separator before it; the first part has none and
                // is cut back to the root. For "/a/b/.." the parts start at 1 and 3, so `out`
                // shrinks to 2 characters, "/a".
                out.resize(starts.back() > base ? starts.back() - 1 : base);
                starts.pop_back();
                continue;
            }
            if (root_size != 0) continue;  // nothing is above the root
        }
        if (out.size() > base) out += kPathSeparator;
        starts.push_back(out.size());
        out.append(part);
    }
    // Reached when everything cancelled out, as in "a/..": an empty string would no longer name
    // the current folder.
    if (out.empty()) return ".";
    return out;
}

// Compares bytes, so both paths should be in the same normal form. The separator test keeps "/ab"
// from counting as below "/a", and an outer path such as "/" brings its own separator. Equal paths
// are not below each other.
bool PathIsBelow(std::string_view inner, std::string_view outer) {
    return !outer.empty() && inner.size() > outer.size() && inner.starts_with(outer) &&
           (IsPathSeparator(outer.back()) || IsPathSeparator(inner[outer.size()]));
}

std::size_t NativePathSize(std::string_view path) {
#ifdef _WIN32
    std::size_t units = 0;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes add nothing, so each character counts once at its lead byte: a
        // two-byte "é" is 1 unit, a four-byte character is 2.
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;  // a pair for U+10000 on
    }
    return units;
#else
    return path.size();
#endif
}

#ifdef _WIN32

std::optional<std::wstring> WidePath(std::string_view path) {
    // The system calls take the text up to its first NUL, so a path holding one would silently
    // name something else.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    // Handled apart because MultiByteToWideChar fails on a length of 0, which would look like
    // malformed text.
    if (path.empty()) return std::wstring();
    // The first call only measures. MB_ERR_INVALID_CHARS refuses malformed UTF-8 instead of
    // replacing it, so a damaged name cannot turn into a different valid one.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                        static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                          wide.data(), n);
    return wide;
}

// With flags 0 an unpaired surrogate is replaced instead of refused, so a file name holding one
// does not survive the way back through WidePath.
std::string Utf8Path(std::wstring_view path) {
    if (path.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), narrow.data(),
                              n, nullptr, nullptr);
    return narrow;
}

std::string CurrentFolder() {
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring buffer(n, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(n, buffer.data());
    // The measuring call counts the terminator and a successful second call does not, so `got` is
    // below `n`. A larger value means the folder changed to a longer one in between.
    if (got == 0 || got >= n) return {};
    buffer.resize(got);
    return Utf8Path(buffer);
}

std::string AbsolutePath(std::string_view path) {
    // An empty path stands for the current folder. The path need not exist, since GetFullPathNameW
    // works on the text alone.
    const std::optional<std::wstring> wide = WidePath(path.empty() ? "." : path);
    if (!wide) return {};
    const DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring full(n, L'\0');
    const DWORD got = ::GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return {};
    full.resize(got);
    return NormalPath(Utf8Path(full));
}

// A failed query of any kind, such as denied access, is reported as Missing. Links are tested
// before folders because a link to a folder carries the directory attribute too.
PathKind KindOf(const std::string& path) {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide || wide->empty()) return PathKind::Missing;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link or a junction; other reparse points (a cloud file, a deduplicated one) are
        // what they hold.
        WIN32_FIND_DATAW found;
        const HANDLE find = ::FindFirstFileW(wide->c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            ::FindClose(find);
            // For a reparse point, dwReserved0 of the find data holds its tag, which the plain
            // attributes do not tell.
            if (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)
                return PathKind::Link;
        }
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::Other;
    return PathKind::File;
}

bool IsFolder(const std::string& path) {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide || wide->empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const std::string& path) {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide || wide->empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool MakeFolder(const std::string& path, std::string& reason) {
    const std::optional<std::wstring> wide = WidePath(path);
    // Preset for a path that cannot be converted, where _wmkdir is never called; when it is called
    // and fails, it sets errno itself.
    errno = EILSEQ;
    if (wide && ::_wmkdir(wide->c_str()) == 0) return true;
    reason = std::strerror(errno);
    return false;
}

bool RemoveFolder(const std::string& path) {
    const std::optional<std::wstring> wide = WidePath(path);
    return wide && ::RemoveDirectoryW(wide->c_str()) != 0;
}

bool RemoveFile(const std::string& path) {
    const std::optional<std::wstring> wide = WidePath(path);
    return wide && ::DeleteFileW(wide->c_str()) != 0;
}

bool RenamePath(const std::string& from, const std::string& to, std::string& reason) {
    const std::optional<std::wstring> wide_from = WidePath(from);
    const std::optional<std::wstring> wide_to = WidePath(to);
    if (!wide_from || !wide_to) {
        reason = std::strerror(EILSEQ);
        return false;
    }
    // One call, no look at the target first (under Wine a look at a name that is not there reads
    // its whole folder); only a failure looks, so that a folder in the way is told as such.
    if (::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    // Read before KindOf, whose own system calls would overwrite the last error.
    const DWORD error = ::GetLastError();
    reason = KindOf(to) == PathKind::Folder ? std::strerror(EISDIR) : SystemMessage(error);
    return false;
}

std::optional<std::uint64_t> FreeSpace(const std::string& folder) {
    const std::optional<std::wstring> wide = WidePath(folder);
    ULARGE_INTEGER available;
    if (!wide || !::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    // The space available to the calling user, which a quota can make smaller than the free space
    // of the volume.
    return available.QuadPart;
}

#else

std::string CurrentFolder() {
    std::string buffer(256, '\0');
    // Doubles the buffer from 256 bytes as long as getcwd finds it too small, and gives up once a
    // size above 1 MiB has failed. Any other error, such as a removed current folder, gives an
    // empty string.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// Fails, with an empty result, only for a relative path whose current folder cannot be found. An
// empty path gives the current folder.
std::string AbsolutePath(std::string_view path) {
    if (IsAbsolutePath(path)) return NormalPath(path);
    const std::string cwd = CurrentFolder();
    if (cwd.empty()) return {};
    return NormalPath(JoinPath(cwd, path));
}

PathKind KindOf(const std::string& path) {
    struct stat st;
    // The NUL test guards c_str(), which would otherwise ask about the shortened name. lstat does
    // not follow links, so a link is reported as itself, even when dangling.
    if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0)
        return PathKind::Missing;
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    return PathKind::Other;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder here although KindOf calls it a
    // Link; a dangling one does not.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

bool MakeFolder(const std::string& path, std::string& reason) {
    // Creates only the last folder of the path, so its parent must exist; the process's umask
    // narrows the 0777.
    if (path.find('\0') == std::string::npos && ::mkdir(path.c_str(), 0777) == 0) return true;
    // With a NUL in the path mkdir was never called and errno would be left from something
    // earlier, so EINVAL is named instead.
    reason = std::strerror(path.find('\0') == std::string::npos ? errno : EINVAL);
    return false;
}

bool RemoveFolder(const std::string& path) {
    return path.find('\0') == std::string::npos && ::rmdir(path.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
    // Given a link, unlink removes the link and leaves its target alone.
    return path.find('\0') == std::string::npos && ::unlink(path.c_str()) == 0;
}

bool RenamePath(const std::string& from, const std::string& to, std::string& reason) {
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
        reason = std::strerror(EINVAL);
        return false;
    }
    // An existing target file is replaced in one step; a target on another file system makes the
    // call fail.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    reason = std::strerror(errno);
    return false;
}

std::optional<std::uint64_t> FreeSpace(const std::string& folder) {
    struct statvfs st;
    if (folder.find('\0') != std::string::npos || ::statvfs(folder.c_str(), &st) != 0)
        return std::nullopt;
    // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize. Both
    // are widened first: 2000000 blocks of 4096 bytes are 8192000000, too much for 32 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

#endif

}  // namespace pondrel
