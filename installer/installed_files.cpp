// What an uninstall finds at a setup's targets, and the removal of the folders left empty
// (installed_files.h).
//
// Design: the comparison never holds a file in memory. A file compared by digest is read in
// buffers of kChunk bytes into SHA-256; a file compared by decoding is read in step with the
// decoder's output, through a Stream that takes the decoded bytes and compares each piece with
// the same number of the file's next bytes (after the first difference it only counts, so that
// the block is still decoded whole and its size and checksum verified). Sizes are compared first:
// a file of another size is Changed without reading it, and then its block is only verified when
// the setup file has no digest table to vouch for it.

#include "installer/installed_files.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

#include "builder/listing.h"
#include "builder/output_names.h"
#include "builder/sha256.h"
#include "compress/utf8_path.h"

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string Shown(const fs::path& path) {
    return ShownName(Utf8FromPath(path));
}

fs::path::string_type Folded(const fs::path::string_type& name, const NameFold& fold) {
    return fold ? fold(name) : name;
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

bool SameDigest(const fs::path& target, const Sha256Digest& digest) {
    FileStream in(Utf8FromPath(target), FileStream::Mode::OpenRead);
    std::vector<std::uint8_t> buffer(kChunk);
    Sha256 sha;
    while (const std::size_t n = in.Read(buffer.data(), buffer.size()))
        sha.Update(buffer.data(), n);
    return sha.Finish() == digest;
}

bool SameDecoded(Stream& file, const SetupFileEntry& entry, const fs::path& target) {
    FileStream in(Utf8FromPath(target), FileStream::Mode::OpenRead);
    CompareStream compare(in);
    ExtractEntry(file, entry, compare);
    return compare.Same();
}

}  // namespace

std::vector<Found> FindInstalled(Stream& file, const std::vector<SetupFileEntry>& entries,
                                 const ExtractPlan& plan, const NameFold& fold) {
    // With a table every block is vouched for first; without one each is decoded below.
    VerifyDigests(file, entries);
    std::vector<Found> found(entries.size(), Found::Superseded);
    std::set<fs::path::string_type> later;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const SetupFileEntry& entry = entries[i];
        const fs::path& target = plan.entries[i].target;
        if (!later.insert(Folded(target.native(), fold)).second) {
            if (!entry.Digest) VerifyEntry(file, entry);
            continue;
        }
        bool decoded = false;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(target, ec);
        if (ec && status.type() != fs::file_type::not_found)
            throw StreamError(Shown(target), "cannot be looked at: " + ec.message());
        if (!fs::exists(status)) {
            found[i] = Found::Missing;
        } else if (!fs::is_regular_file(status)) {
            found[i] = Found::Changed;
        } else {
            const std::uintmax_t size = fs::file_size(target, ec);
            if (ec) throw StreamError(Shown(target), "cannot be looked at: " + ec.message());
            if (size != static_cast<std::uintmax_t>(entry.Block.original_size))
                found[i] = Found::Changed;
            else if (!entry.Block.coded && entry.Digest)
                found[i] = SameDigest(target, *entry.Digest) ? Found::Same : Found::Changed;
            else {
                decoded = true;
                found[i] = SameDecoded(file, entry, target) ? Found::Same : Found::Changed;
            }
        }
        if (!entry.Digest && !decoded) VerifyEntry(file, entry);
    }
    return found;
}

bool IsAtOrBelow(const fs::path& path, const fs::path& folder, const NameFold& fold) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        if (p == path.end() || Folded(f->native(), fold) != Folded(p->native(), fold)) return false;
    }
    return true;
}

void RefuseLinksBelow(const fs::path& top, const fs::path& path) {
    if (top.empty()) return;
    const fs::path relative = path.lexically_relative(top);
    fs::path at = top;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        if (std::next(part) == relative.end()) break;  // the path itself
        at /= *part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec)))
            throw ERefusedPath(Shown(at),
                               "is a link; not followed below the root; nothing removed");
    }
}

void RemoveEmptyFolders(std::vector<fs::path> folders,
                        const std::function<bool(const fs::path&)>& keep,
                        const std::function<void(const fs::path&)>& removed) {
    // The deepest first, so that a folder's subfolders are gone before it is tried.
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(folders.begin(), folders.end(),
                     [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (fs::path folder : folders) {
        while (folder.has_relative_path() && !keep(folder)) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(folder, ec))) break;
            if (!fs::is_empty(folder, ec) || ec) break;
            if (!fs::remove(folder, ec) || ec) break;
            removed(folder);
            folder = folder.parent_path();
        }
    }
}

}  // namespace pondrel::installer
