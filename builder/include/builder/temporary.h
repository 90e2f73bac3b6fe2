// temporary.h: the names of the temporary files a run writes, and the removal of those that runs
// which died (kill -9, a power cut) left behind.
//
// A file is written under a temporary name beside its target and renamed over it once complete
// (output_file.h). The name says whose temporary it is:
//
//     .STEM.pondrel-TTTTTTTT-PPPPPPPP-SSSSSSSSSSSSSSSS-RRRRRRRRRRRRRRRR
//
//  - STEM: the target's name; or, when the whole temporary name would pass the file system's
//    limit on a name (255 bytes on most), the target name's first bytes, cut before a whole UTF-8
//    character, then "~" and 8 hex digits of a hash of the whole name, so that two long names
//    that begin alike never share a stem.
//  - T: a hash of the machine (its machine id) and of the process table (pid namespace) the
//    writer ran in; P: the writer's process id; S: when it started (clock ticks after boot, field
//    22 of /proc/PID/stat; on Windows the process's creation time); R: random, so that the name
//    is one no other file has. Every field is lower-case hex of a fixed width, so that a name is
//    recognised from its form alone.
//
// A temporary's writer is gone when no process has its id, or the process that has it started at
// another time (the id was reused) or has ended (a zombie). A process id and start time mean
// nothing outside the machine and the process table they come from: a temporary with another T
// (written into a shared folder from another machine, or from another container), one of another
// user, and every temporary when this process cannot read its own start time (no /proc) is never
// judged gone, so never removed; nor is a temporary of an earlier Pondrel (".NAME.pondrel-" and
// 16 hex digits), which does not say who wrote it. After a power cut the start times count from
// another boot: a process that has the dead writer's id now started at another time, unless by a
// rare chance at the same tick, when the temporary is kept (never a wrong removal).
//
// Why a name that records its writer rather than a lock held on each temporary while it is
// written: an install keeps every file closed under its temporary name until all of them are
// written, and a descriptor held open per file would run into the limit on open files; a name
// costs nothing while the file is written, and a start time cannot be fooled by a reused id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pondrel {

struct TemporaryWriter {
    std::uint32_t tag = 0;
    std::uint32_t pid = 0;
    std::uint64_t start = 0;  // 0: cannot be told
    bool operator==(const TemporaryWriter&) const = default;
};

// This process as a writer of temporaries.
TemporaryWriter ThisWriter();

// True when the writer has certainly ended (see above); false when it runs or cannot be told.
bool WriterIsGone(const TemporaryWriter& writer);

// The bytes a temporary name adds after its stem: ".pondrel-" and the four fields with dashes.
inline constexpr std::size_t kTemporarySuffixSize = 9 + 8 + 1 + 8 + 1 + 16 + 1 + 16;
// The longest name Pondrel makes temporaries for, on a file system that allows longer ones.
inline constexpr std::size_t kMaxNameBytes = 255;

// The limit on a name that the temporaries of `name` in `folder` are made for: the folder's file
// system's (at most kMaxNameBytes), asked only when the whole temporary name passes the limits
// of all common file systems (143 bytes, eCryptfs).
std::size_t TemporaryNameLimit(const std::string& folder, std::string_view name);

// The STEM for `name` under a limit of `name_max` bytes per name.
std::string TemporaryStem(std::string_view name, std::size_t name_max);

// The temporary name (without a folder) of one temporary of `name`; `unique` is R.
std::string TemporaryName(std::string_view name, const TemporaryWriter& writer,
                          std::uint64_t unique, std::size_t name_max);

struct ParsedTemporary {
    std::string stem;
    TemporaryWriter writer;
};

// The stem and writer of a file name of the form above; nullopt for any other name.
std::optional<ParsedTemporary> ParseTemporaryName(std::string_view file_name);

// Removes the temporaries that dead writers left beside the targets a run writes: per target,
// every temporary of its STEM in its folder that is a regular file of this user, with this
// machine's T, whose writer is gone. Each folder is read once per sweep, on its first target, so
// that a run writing many files into one folder shares one sweep among them. A temporary that
// cannot be removed stays; the sweep never fails. A sweep belongs to the process that made it.
class TemporarySweep {
  public:
    void Clean(const std::string& target);
    // ThisWriter(), read once per sweep.
    const TemporaryWriter& Writer();

  private:
    bool Gone(const TemporaryWriter& writer);

    std::optional<TemporaryWriter> self_;
    // Per folder read: the dead writers' temporaries found there, STEM -> file name.
    std::map<std::string, std::multimap<std::string, std::string>> folders_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, bool> gone_;
};

}  // namespace pondrel
