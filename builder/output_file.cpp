#include "builder/output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#endif

#include "compress/file_path.h"

namespace pondrel {

namespace {

std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// A clock for a seed (on Windows the system's: the C++ library's goes through a POSIX layer).
std::uint64_t Ticks() {
#ifdef _WIN32
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

}  // namespace

OutputFile::OutputFile(std::string path, Kind kind) : path_(std::move(path)) {
    TemporarySweep sweep;
    Create(kind, sweep);
}

OutputFile::OutputFile(std::string path, Kind kind, TemporarySweep& sweep)
    : path_(std::move(path)) {
    Create(kind, sweep);
}

void OutputFile::Create(Kind kind, TemporarySweep& sweep) {
    // A new file beside the target, under a name that no other file has.
    if (path_.find('\0') != std::string::npos)
        Fail(std::string("cannot create: ") + std::strerror(EINVAL));
#ifdef _WIN32
    if (!WidePath(path_)) Fail(std::string("cannot create: ") + std::strerror(EILSEQ));
#endif
    sweep.Clean(path_);
    const std::string folder(PathParent(path_));
    const std::string name(PathFileName(path_));
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    const TemporaryWriter& writer = sweep.Writer();
    const std::size_t name_max = TemporaryNameLimit(folder, name);
    // The name only has to differ from its neighbours', not to be secret: the file is created
    // exclusively, so a taken name (or a link planted under it) is never opened, only skipped.
    // A clock-and-address seed is cheap; a system random source costs more than a small file.
    std::uint64_t state =
        Ticks() ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)) << 16;
    for (int attempt = 0;; ++attempt) {
        temp_ = prefix + TemporaryName(name, writer, SplitMix64(state), name_max);
        // The file and its mark come into being together: no signal falls between them.
        DeferInterrupts defer;
        InterruptMark mark(temp_, InterruptMark::Kind::File);
        try {
            file_.emplace(temp_, kind == Kind::Program ? FileStream::Mode::CreateNewExec
                                                       : FileStream::Mode::CreateNew);
            mark_ = std::move(mark);
            return;
        } catch (const StreamError& e) {
            if (attempt < 100 && KindOf(temp_) != PathKind::Missing)
                continue;  // taken: try another name
            Rethrow(e);
        }
    }
}

OutputFile::~OutputFile() {
    if (committed_) return;
    file_.reset();
    RemoveFile(temp_);
}

void OutputFile::Fail(const std::string& what) const {
    throw StreamError(path_, what);
}

void OutputFile::Rethrow(const StreamError& e) const {
    if (e.File() == temp_) throw StreamError(path_, e.Fault());
    throw e;
}

std::size_t OutputFile::Read(void* buf, std::size_t n) {
    try {
        return File().Read(buf, n);
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

void OutputFile::Write(const void* buf, std::size_t n) {
    try {
        File().Write(buf, n);
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

void OutputFile::Seek(std::int64_t pos) {
    try {
        File().Seek(pos);
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

FileStream& OutputFile::File() const {
    if (!file_) throw StreamError(path_, "written after it was finished");
    return *file_;
}

std::int64_t OutputFile::Position() const {
    return File().Position();
}

std::int64_t OutputFile::Size() const {
    try {
        return File().Size();
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

void OutputFile::Finish() {
    if (!file_) return;
    try {
        file_->Close();
    } catch (const StreamError& e) {
        Rethrow(e);
    }
    file_.reset();
}

void OutputFile::Commit() {
    if (committed_) return;
    Finish();
    std::string reason;
    if (!RenamePath(temp_, path_, reason)) Fail("cannot replace: " + reason);
    committed_ = true;
    mark_.Release();
}

}  // namespace pondrel
