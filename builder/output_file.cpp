// Output files, and their renames as one step.
//
// Design of Renames: on Linux each new file is exchanged with the file it replaces (renameat2
// RENAME_EXCHANGE), so that the old file lives on under the temporary's name and the target is
// never missing; putting it back is the same exchange. Where the file system cannot exchange the
// old file gets a second name first (a hard link beside the temporary, the temporary's name with
// its last digit made an 'o', which no temporary has), and the new one is renamed over it;
// putting it back renames that name over the new file. Windows deletes no name of a file that a
// program holds open without sharing its deletion (a running program), a second name included, so
// there the old file is moved to that name instead, and moved back should the new one not follow:
// for that moment the target is missing. A target that did not exist is simply renamed into, and
// removed again to undo it.

#include "builder/output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#endif
#ifdef __linux__
#include <stdio.h>
#endif

#include "builder/listing.h"
#include "builder/ordered_work.h"
#include "compress/file_path.h"

namespace pondrel {

namespace {

std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

[[noreturn]] void FailRename(const std::string& target, const std::string& reason) {
    throw StreamError(ShownName(target),
                      "cannot replace: " + reason + "; every file put back as it was");
}

#ifdef _WIN32
// The name of an existing file as its folder holds it: Windows ignores case when it looks a name
// up and keeps it as written when it makes one, so that a file put in the place of another keeps
// the old file's name only when it is renamed to that very name.
std::string NameOnDisk(const std::string& path) {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return path;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(wide->c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return path;
    ::FindClose(search);
    return JoinPath(PathParent(path), Utf8Path(found.cFileName));
}

// Puts the file open as `h` (KeepForCommit) at `target`, replacing nothing; false when that
// fails (a file there, or anything else: the renames by name then tell why). The call takes the
// system's own form of a full path, \??\C:\... or \??\UNC\server\...: Wine resolves a bare
// name against the current folder.
bool PutThrough(HANDLE h, const std::string& target) {
    const std::optional<std::wstring> wide = WidePath(target);
    if (!wide) return false;
    const DWORD need = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (need == 0) return false;
    std::wstring full(need, L'\0');
    const DWORD n = ::GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
    if (n == 0 || n >= need) return false;
    full.resize(n);
    std::wstring name;
    if (full.rfind(L"\\\\?\\", 0) == 0)
        name = L"\\??\\" + full.substr(4);
    else if (full.rfind(L"\\\\", 0) == 0)
        name = L"\\??\\UNC\\" + full.substr(2);
    else
        name = L"\\??\\" + full;
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, name.data(), bytes);
    return ::SetFileInformationByHandle(h, FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size())) != 0;
}
#else
// A second name for the file at `from`; false with the reason.
bool LinkPath(const std::string& from, const std::string& to, std::string& reason) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    reason = std::strerror(errno);
    return false;
}
#endif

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
    Create(kind, &sweep, nullptr);
}

OutputFile::OutputFile(std::string path, Kind kind, TemporarySweep& sweep)
    : path_(std::move(path)) {
    Create(kind, &sweep, nullptr);
}

OutputFile::OutputFile(std::string path, Kind kind, const TemporaryWriter& writer)
    : path_(std::move(path)) {
    Create(kind, nullptr, &writer);
}

void OutputFile::Create(Kind kind, TemporarySweep* sweep, const TemporaryWriter* own) {
    // A new file beside the target, under a name that no other file has.
    if (path_.find('\0') != std::string::npos)
        Fail(std::string("cannot create: ") + std::strerror(EINVAL));
#ifdef _WIN32
    if (!WidePath(path_)) Fail(std::string("cannot create: ") + std::strerror(EILSEQ));
#endif
    if (sweep != nullptr) sweep->Clean(path_);
    const std::string folder(PathParent(path_));
    const std::string name(PathFileName(path_));
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    const TemporaryWriter& writer = sweep != nullptr ? sweep->Writer() : *own;
    const std::size_t name_max = TemporaryNameLimit(folder, name);
    // The name only has to differ from its neighbours', not to be secret: the file is created
    // exclusively, so a taken name (or a link planted under it) is never opened, only skipped.
    // A clock-and-address seed is cheap; a system random source costs more than a small file.
    std::uint64_t state =
        Ticks() ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)) << 16;
    for (int attempt = 0;; ++attempt) {
        temp_ = prefix + TemporaryName(name, writer, SplitMix64(state), name_max);
#ifndef _WIN32
        // Marked before it is made, as a name that stands for no file until it is ours (a name
        // another file holds is dropped with its mark before the next try); made and marked as
        // one step on whatever thread runs this (interrupt.h).
        InterruptMark mark(temp_, InterruptMark::Kind::NewFile);
        const int fd = CreateMarkedFile(mark, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                        kind == Kind::Program ? 0777 : 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100) continue;  // taken: try another name
            Fail(std::string("cannot create: ") + std::strerror(errno));
        }
        try {
            file_.emplace(temp_, fd);
            mark_ = std::move(mark);
        } catch (...) {
            ::unlink(temp_.c_str());
            throw;
        }
        return;
#else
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
#endif
    }
}

OutputFile::~OutputFile() {
    CloseKept();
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

#ifdef _WIN32

void OutputFile::KeepForCommit() {
    if (file_ || committed_ || kept_ != nullptr) return;
    const std::optional<std::wstring> wide = WidePath(temp_);
    if (!wide) return;
    // The name itself, not what a link planted under it points to.
    const HANDLE h = ::CreateFileW(wide->c_str(), DELETE | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) kept_ = h;
}

void OutputFile::CloseKept() {
    if (kept_ == nullptr) return;
    ::CloseHandle(kept_);
    kept_ = nullptr;
}

#else

void OutputFile::KeepForCommit() {}

void OutputFile::CloseKept() {}

#endif

Renames::~Renames() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) Undo(*it);
}

void Renames::Put(std::unique_ptr<OutputFile>& out, bool fresh) {
    PutInto(out, fresh, done_);
}

void Renames::PutMany(const std::vector<Item>& items, std::size_t threads) {
#ifdef _WIN32
    (void)threads;
    for (const Item& item : items) PutInto(*item.out, item.fresh, done_);
#else
    // The folders, numbered as they first come, and the items of each.
    std::vector<std::vector<std::size_t> > folders;
    if (WorkerCount(threads, items.size()) > 1) {
        std::unordered_map<std::string_view, std::size_t> number;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto [at, fresh] =
                number.try_emplace(PathParent((*items[i].out)->path_), folders.size());
            if (fresh) folders.emplace_back();
            folders[at->second].push_back(i);
        }
    }
    if (folders.size() < 2) {
        for (const Item& item : items) PutInto(*item.out, item.fresh, done_);
        return;
    }
    // The largest folders first, so that the run does not end with one of them alone.
    std::vector<std::size_t> order(folders.size());
    for (std::size_t f = 0; f < order.size(); ++f) order[f] = f;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return folders[a].size() > folders[b].size();
    });
    struct Part {
        std::vector<Done> done;
        std::exception_ptr error;
        std::size_t failed = 0;  // the item that failed
    };
    std::vector<Part> parts(folders.size());
    std::atomic<std::size_t> first_failed{items.size()};
    OrderedWork work;
    work.count = folders.size();
    work.threads = WorkerCount(threads, folders.size());
    work.order = &order;
    work.job = [&](std::size_t, std::size_t f) {
        Part& part = parts[f];
        part.done.reserve(folders[f].size());  // a rename done is never left unrecorded
        for (const std::size_t i : folders[f]) {
            if (i > first_failed.load()) return;  // a failure before it: nothing more begins
            try {
                PutInto(*items[i].out, items[i].fresh, part.done);
            } catch (...) {
                part.error = std::current_exception();
                part.failed = i;
                std::size_t seen = first_failed.load();
                while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
                }
                return;
            }
        }
    };
    // The steps done are kept for Keep() or the undoing, whatever way the run ends: moved into
    // room made before, so that gathering them cannot fail.
    done_.reserve(done_.size() + items.size());
    const auto gather = [&] {
        for (Part& part : parts) {
            done_.insert(done_.end(), std::make_move_iterator(part.done.begin()),
                         std::make_move_iterator(part.done.end()));
            std::vector<Done>().swap(part.done);
        }
    };
    try {
        RunOrdered(work);
    } catch (...) {
        gather();
        throw;
    }
    gather();
    const std::size_t failed = first_failed.load();
    for (const Part& part : parts)
        if (part.error && part.failed == failed) std::rethrow_exception(part.error);
#endif
}

void Renames::PutInto(std::unique_ptr<OutputFile>& out, bool fresh, std::vector<Done>& done) {
    OutputFile& file = *out;
    file.Finish();
    const std::string& temp = file.temp_;
    const std::string& target = file.path_;
    Done step{&out, {}, false};
    (void)fresh;
#ifdef _WIN32
    // A new name takes one call on the handle the temporary kept; a target that has come since
    // (or a failure of any kind) takes the way of an existing one, which tells why.
    const bool put = fresh && file.kept_ != nullptr && PutThrough(file.kept_, target);
    file.CloseKept();
    if (put) {
        done.push_back(std::move(step));  // nothing replaced: undone, the new file goes
        return;
    }
#endif
#ifdef __linux__
    // A new name takes one rename that replaces nothing; a target that has come since (or a file
    // system without the flag) takes the way of an existing one.
    if (fresh &&
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        done.push_back(std::move(step));  // nothing replaced: undone, the new file goes
        return;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        if (KindOf(temp) == PathKind::Folder) {  // a folder came in the way: it stays
            ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
            FailRename(target, std::strerror(EISDIR));
        }
        step.exchanged = true;  // the temporary's name now holds the old file
        done.push_back(std::move(step));
        return;
    }
    const int error = errno;
    if (error == ENOENT) {  // no target to replace (or no temporary: the rename says which)
        if (::rename(temp.c_str(), target.c_str()) != 0) FailRename(target, std::strerror(errno));
        done.push_back(std::move(step));
        return;
    }
    if (error != EINVAL && error != ENOSYS) FailRename(target, std::strerror(error));
#endif
    // The old file under a second name (a link; on Windows moved there), then the new one in its
    // place.
    std::string to = target;
    std::string reason;
    const PathKind kind = KindOf(to);
    if (kind == PathKind::Folder) FailRename(target, std::strerror(EISDIR));
    if (kind != PathKind::Missing) {
        step.old = temp;
        step.old.back() = 'o';
#ifdef _WIN32
        to = NameOnDisk(to);
        if (!RenamePath(to, step.old, reason)) FailRename(target, reason);
#else
        if (!LinkPath(to, step.old, reason)) FailRename(target, reason);
#endif
    }
    if (!RenamePath(temp, to, reason)) {
#ifdef _WIN32
        std::string ignored;
        if (!step.old.empty()) RenamePath(step.old, to, ignored);
#else
        if (!step.old.empty()) RemoveFile(step.old);
#endif
        FailRename(target, reason);
    }
    done.push_back(std::move(step));
}

void Renames::Keep() {
    for (const Done& step : done_) {
        OutputFile& file = **step.out;
        if (step.exchanged || !step.old.empty()) RemoveFile(step.exchanged ? file.temp_ : step.old);
        file.committed_ = true;
        file.mark_.Release();
    }
    done_.clear();
}

void Renames::Undo(const Done& step) {
    OutputFile& file = **step.out;
    if (step.exchanged) {
#ifdef __linux__
        if (::renameat2(AT_FDCWD, file.temp_.c_str(), AT_FDCWD, file.path_.c_str(),
                        RENAME_EXCHANGE) != 0) {
            // The old file stays under the temporary's name rather than be lost.
            file.committed_ = true;
            file.mark_.Release();
        }
#endif
    } else if (step.old.empty()) {
        RemoveFile(file.path_);
    } else {
        // Should that fail, the old file stays under its second name rather than be lost.
        std::string ignored;
        RenamePath(step.old, file.path_, ignored);
    }
}

}  // namespace pondrel
