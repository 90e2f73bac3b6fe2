// platform.h: what the system under test lacks, for the tests that need it.
//
// A test of something Windows does not have is skipped there with one of these reasons:
//   if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
// and a check inside a larger test is guarded with `if (!test::kWindows)`.
#pragma once

namespace pondrel::test {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

inline constexpr char kNoPosixModes[] = "Windows has no POSIX modes (execute bits, umask)";
inline constexpr char kNoSymlinks[] =
    "symbolic links: the mingw-w64 runtime's std::filesystem cannot make them on Windows";
inline constexpr char kNoTerminals[] = "Windows has no pseudo-terminals";
inline constexpr char kNoPosixNames[] = "Windows file names cannot hold '\\', ':' or '|'";
inline constexpr char kNoLinuxPeers[] = "the peer LHA archiver (jlha) is a Linux program";

}  // namespace pondrel::test
