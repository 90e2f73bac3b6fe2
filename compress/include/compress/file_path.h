// file_path.h: paths as UTF-8 text, their lexical forms, and the few file system calls that the
// readers of setup files (the installer stubs, pondrelc's list, check and extract) make.
//
// A path is a std::string: the system's own bytes on POSIX systems, UTF-8 on Windows, where every
// call below passes it to the W (UTF-16) function of the system. One string per path, so that a
// setup file of many entries costs one byte string per name, and so that a program that needs no
// more than this (the Windows stub) links no std::filesystem (and with it no locale and no
// iostream).
//
// Lexical forms. The separator is '/' (and on Windows also '\', and kPathSeparator is '\'). The
// root of a path is "/" on POSIX systems; on Windows "c:\" (or "c:" alone), "\" (the current
// drive's top folder), or "\\server\share\". A path is absolute when it has a root ("/", "c:\",
// "\\server\share\"). NormalPath is lexical: no file is looked at, so "a/link/.." is "a". None of
// these functions fails.
//
// File system calls. None follows a link unless it says so; a failure gives false (with the
// system's reason when the call takes one), never an exception. On Windows a text that is not
// UTF-8 names no file: such a path is Missing, and every call on it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pondrel {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
// The longest path the W functions take in a long-path-aware program (in UTF-16 units, without
// the terminating NUL).
inline constexpr std::size_t kMaxPathSize = 32767 - 1;
#else
inline constexpr char kPathSeparator = '/';
// PATH_MAX less the terminating NUL: the longest path (in bytes) a system call takes.
inline constexpr std::size_t kMaxPathSize = 4096 - 1;
#endif

bool IsPathSeparator(char c);

// How many bytes of `path` its root takes (see above); 0 for a relative path.
std::size_t PathRootSize(std::string_view path);
bool IsAbsolutePath(std::string_view path);

// The last part of `path` (after its last separator, or its root); empty when it ends in a
// separator or is a root alone.
std::string_view PathFileName(std::string_view path);
// `path` without its last part and the separators before it; the root stays ("/a" gives "/",
// "/" gives "/"); "" for a relative path of one part.
std::string_view PathParent(std::string_view path);
// `path` without its root.
std::string_view PathRelativePart(std::string_view path);

// `rest` (a relative path) below `base`, with one separator between them. An empty part gives
// the other.
std::string JoinPath(std::string_view base, std::string_view rest);

// `path` lexically normal: the root in its own form (on Windows with '\'), the parts joined by
// kPathSeparator, without empty and "." parts and without trailing separators; ".." takes the
// part before it away (and at the root, itself). "." for a relative path that has no part left.
std::string NormalPath(std::string_view path);

// True when `inner` lies strictly below `outer`, both normal (byte for byte).
bool PathIsBelow(std::string_view inner, std::string_view outer);

// The size a system call sees of `path`: its bytes, on Windows its UTF-16 units.
std::size_t NativePathSize(std::string_view path);

// The current folder; empty when the system cannot tell.
std::string CurrentFolder();
// `path` as an absolute path, lexically normal (relative to the current folder; on Windows "\a"
// and "c:a" as the system reads them). Empty when the current folder cannot be told.
std::string AbsolutePath(std::string_view path);

enum class PathKind { Missing, File, Folder, Link, Other };

// What is at `path`, not following a link (a symbolic link, and on Windows a junction too, is
// Link). Missing also when the system cannot tell.
PathKind KindOf(const std::string& path);
// Following links: true when `path` is a folder / a regular file.
bool IsFolder(const std::string& path);
bool IsRegularFile(const std::string& path);

// A new folder (0777 less the umask); false with the reason when it cannot be made (also when
// anything is there already).
bool MakeFolder(const std::string& path, std::string& reason);
// Removes an empty folder / a file (not a folder); false when it is not removed.
bool RemoveFolder(const std::string& path);
bool RemoveFile(const std::string& path);
// Renames `from` over `to` (an existing file at `to` is replaced); false with the reason.
bool RenamePath(const std::string& from, const std::string& to, std::string& reason);
// The bytes free for this user on the file system that holds `folder`; nullopt when unknown.
std::optional<std::uint64_t> FreeSpace(const std::string& folder);

#ifdef _WIN32
// UTF-8 <-> UTF-16. WidePath gives nullopt for a text that is not UTF-8 or holds a NUL byte.
std::optional<std::wstring> WidePath(std::string_view path);
std::string Utf8Path(std::wstring_view path);
#endif

}  // namespace pondrel
