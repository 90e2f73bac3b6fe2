// What an uninstall finds at a setup's targets, and the removal of the folders left empty
// (installed_files.h).
//
// Design: the comparison never holds a file in memory. A file compared by digest is read in
// buffers of kChunk bytes into SHA-256; a file compared by decoding is read in step with the
// decoder's output, through a Stream that takes the decoded bytes and compares each piece with
// the same number of the file's next bytes (after the first difference it only counts, so that
// the block is still decoded whole and its size and checksum verified). Sizes are compared first:
// a file of another size is Changed without reading it, and then its block is only verified when
// the setup file has no digest table to vouch for it. Paths are compress/file_path.h's strings, so
// that the Windows stub, which compiles this file too, links no std::filesystem.

#include "installer/installed_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "builder/listing.h"
#include "builder/output_names.h"
#include "builder/sha256.h"
#include "compress/file_path.h"

namespace pondrel::installer {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string Folded(const std::string& name, const NameFold& fold) {
    return fold ? fold(name) : name;
}

// What is at `target` (not following a link). Throws when the system cannot tell: on POSIX
// systems a failure other than "no such file" (a folder on the way that may not be searched);
// Windows' attribute call tells no reason apart, and such a target counts as missing.
PathKind LookAt(const std::string& target) {
    errno = 0;
    const PathKind kind = KindOf(target);
#ifndef _WIN32
    const int fault = errno;
    if (kind == PathKind::Missing && fault != 0 && fault != ENOENT && fault != ENOTDIR)
        throw StreamError(ShownName(target),
                          std::string("cannot be looked at: ") + std::strerror(fault));
#endif
    return kind;
}

// Takes the decoded bytes of a block and compares them with the installed file's.
class CompareStream final : public Stream {
  public:
    explicit CompareStream(Stream& installed) : installed_(installed), buffer_(kChunk) {}

    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void* buf, std::size_t n) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        written_ += static_cast<std::int64_t>(n);
        while (same_ && n > 0) {
            const std::size_t take = std::min(n, buffer_.size());
            if (ReadFully(installed_, buffer_.data(), take) != take ||
                std::memcmp(buffer_.data(), bytes, take) != 0)
                same_ = false;
            bytes += take;
            n -= take;
        }
    }
    void Seek(std::int64_t) override { throw StreamError(Name(), "cannot seek"); }
    std::int64_t Position() const override { return written_; }
    std::int64_t Size() const override { return written_; }
    std::string Name() const override { return installed_.Name(); }

    // Every byte was the same, and the file holds no more.
    bool Same() {
        std::uint8_t extra = 0;
        return same_ && installed_.Read(&extra, 1) == 0;
    }

  private:
    Stream& installed_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t written_ = 0;
    bool same_ = true;
};

bool SameDigest(Stream& installed, const Sha256Digest& digest) {
    std::vector<std::uint8_t> buffer(kChunk);
    Sha256 sha;
    while (const std::size_t n = installed.Read(buffer.data(), buffer.size()))
        sha.Update(buffer.data(), n);
    return sha.Finish() == digest;
}

bool SameDecoded(Stream& file, const SetupFileEntry& entry, Stream& installed) {
    CompareStream compare(installed);
    ExtractEntry(file, entry, compare);
    return compare.Same();
}

// How many parts a path has below its root.
std::size_t Depth(const std::string& path) {
    const std::string_view rest = PathRelativePart(path);
    return rest.empty() ? 0
                        : 1 + static_cast<std::size_t>(
                                  std::count_if(rest.begin(), rest.end(), IsPathSeparator));
}

}  // namespace

std::vector<Found> FindInstalled(Stream& file, const std::vector<SetupFileEntry>& entries,
                                 const ExtractPlan& plan, const NameFold& fold) {
    // With a table every block is vouched for first; without one each is decoded below.
    VerifyDigests(file, entries);
    std::vector<Found> found(entries.size(), Found::Superseded);
    std::set<std::string> later;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const SetupFileEntry& entry = entries[i];
        const std::string& target = plan.entries[i].target;
        if (!later.insert(Folded(target, fold)).second) {
            if (!entry.Digest) VerifyEntry(file, entry);
            continue;
        }
        bool decoded = false;
        const PathKind kind = LookAt(target);
        if (kind == PathKind::Missing) {
            found[i] = Found::Missing;
        } else if (kind != PathKind::File) {
            found[i] = Found::Changed;
        } else {
            FileStream installed(target, FileStream::Mode::OpenRead);
            if (installed.Size() != entry.Block.original_size)
                found[i] = Found::Changed;
            else if (!entry.Block.coded && entry.Digest)
                found[i] = SameDigest(installed, *entry.Digest) ? Found::Same : Found::Changed;
            else {
                decoded = true;
                found[i] = SameDecoded(file, entry, installed) ? Found::Same : Found::Changed;
            }
        }
        if (!entry.Digest && !decoded) VerifyEntry(file, entry);
    }
    return found;
}

ERefused AsUninstallRefusal(const ERefused& e) {
    std::string fault = e.Fault();
    constexpr std::string_view kInstalled = "nothing installed";
    if (fault.ends_with(kInstalled))
        fault.replace(fault.size() - kInstalled.size(), kInstalled.size(), "nothing removed");
    return ERefused(e.File(), fault);
}

bool IsAtOrBelow(const std::string& path, const std::string& folder, const NameFold& fold) {
    const std::string inner = Folded(NormalPath(path), fold);
    const std::string outer = Folded(NormalPath(folder), fold);
    return inner == outer || PathIsBelow(inner, outer);
}

void RefuseLinksBelow(const std::string& top, const std::string& path) {
    if (top.empty()) return;
    const std::string base = NormalPath(top);
    const std::string full = NormalPath(path);
    if (!PathIsBelow(full, base)) return;
    // Every folder between them: the path up to each separator after the top.
    for (std::size_t at = base.size() + 1; at < full.size(); ++at) {
        if (!IsPathSeparator(full[at])) continue;
        const std::string folder = full.substr(0, at);
        if (KindOf(folder) == PathKind::Link)
            throw ERefusedPath(ShownName(folder),
                               "is a link; not followed below the root; nothing removed");
    }
}

void RemoveEmptyFolders(const std::vector<std::string>& folders,
                        const std::function<bool(const std::string&)>& keep,
                        const std::function<void(const std::string&)>& removed) {
    // The deepest first, so that a folder's subfolders are gone before it is tried (by depth
    // rather than by a sort, which would bring a merge sort into the Windows stub).
    std::size_t deepest = 0;
    for (const std::string& folder : folders) deepest = std::max(deepest, Depth(folder));
    for (std::size_t depth = deepest; depth > 0; --depth)
        for (const std::string& start : folders) {
            if (Depth(start) != depth) continue;
            // A folder that holds anything is not removed by the system: that ends the walk too.
            std::string folder = start;
            while (!PathRelativePart(folder).empty() && !keep(folder) &&
                   KindOf(folder) == PathKind::Folder && RemoveFolder(folder)) {
                removed(folder);
                folder = std::string(PathParent(folder));
            }
        }
}

}  // namespace pondrel::installer
