// folder_input.cpp: the listing of a folder or mask INPUT.
//
// The walk goes through std::filesystem one folder at a time, looking at each entry itself
// (symlink_status) before what it leads to, so that a link to a folder is seen as a link and never
// entered. Relative paths are built as text with '/' and sorted at the end; the walk order of the
// file system never shows.
#include "builder/folder_input.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "builder/file_mask.h"
#include "compress/utf8_path.h"

namespace pondrel {

namespace fs = std::filesystem;

namespace {

bool IsSystemSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

std::size_t LastSystemSeparator(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;)
        if (IsSystemSeparator(path[i])) return i;
    return std::string_view::npos;
}

// The separator to join parts with: the value's own last one, else '/'.
char JoinSeparator(std::string_view value) {
    const std::size_t at = LastSystemSeparator(value);
    return at == std::string_view::npos ? '/' : value[at];
}

enum class Kind { File, Folder, LinkToFolder, Other };

Kind KindOf(const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return Kind::Other;
    if (fs::is_regular_file(own)) return Kind::File;
    if (fs::is_directory(own)) return Kind::Folder;
    if (!fs::is_symlink(own)) return Kind::Other;
    const fs::file_status target = entry.status(ec);
    if (ec) return Kind::Other;
    if (fs::is_regular_file(target)) return Kind::File;
    if (fs::is_directory(target)) return Kind::LinkToFolder;
    return Kind::Other;
}

class Walk {
  public:
    Walk(const std::string& value, FolderListing& out, const std::function<bool()>& give_up)
        : value_(value), out_(out), give_up_(give_up) {}

    // Lists `folder` (the input path of the folder, as text) whose files are `prefix` + name.
    void Folder(const std::string& folder, const std::string& prefix, bool recurse,
                std::string_view mask) {
        if (GivenUp()) return;
        std::error_code ec;
        const fs::path path = PathFromUtf8(folder.empty() ? std::string(".") : folder, ec);
        fs::directory_iterator it(path, ec);
        if (ec) {
            out_.unreadable.push_back(folder);
            return;
        }
        std::vector<std::pair<std::string, Kind>> entries;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (entries.size() % 1024 == 1023 && GivenUp()) return;
            entries.emplace_back(Utf8FromPath(it->path().filename()), KindOf(*it));
        }
        if (ec) out_.unreadable.push_back(folder);
        // Each folder in name order, so that the lines about links come in a fixed order too.
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, kind] : entries) {
            if (!recurse && !MatchFileMask(name, mask)) continue;
            const std::string input = FolderInputPath(value_, prefix + name);
            switch (kind) {
                case Kind::File:
                    out_.files.push_back(prefix + name);
                    break;
                case Kind::Folder:
                    if (recurse) Folder(input, prefix + name + "/", true, mask);
                    break;
                case Kind::LinkToFolder:
                    if (recurse) out_.left_out.push_back({input, true});
                    break;
                case Kind::Other:
                    out_.left_out.push_back({input, false});
                    break;
            }
        }
    }

  private:
    bool GivenUp() {
        if (!out_.given_up && give_up_ && give_up_()) out_.given_up = true;
        return out_.given_up;
    }

    const std::string& value_;
    FolderListing& out_;
    const std::function<bool()>& give_up_;
};

}  // namespace

bool IsFolderInput(std::string_view value) {
    if (value.empty()) return false;
    if (IsSystemSeparator(value.back())) return true;
    const std::size_t at = LastSystemSeparator(value);
    return HasMaskCharacters(at == std::string_view::npos ? value : value.substr(at + 1));
}

std::string FolderInputPath(const std::string& value, const std::string& relative) {
    const std::size_t at = LastSystemSeparator(value);
    std::string path = at == std::string::npos ? std::string() : value.substr(0, at + 1);
    const char sep = JoinSeparator(value);
    for (const char c : relative) path += c == '/' ? sep : c;
    return path;
}

FolderListing ListFolderInput(const std::string& value, const std::function<bool()>& give_up) {
    FolderListing out;
    if (!IsFolderInput(value) || value.find('\0') != std::string::npos) return out;
    const std::size_t at = LastSystemSeparator(value);
    const std::string folder = at == std::string::npos ? std::string() : value.substr(0, at + 1);
    const bool whole = at != std::string::npos && at + 1 == value.size();
    std::error_code ec;
    const fs::path path = PathFromUtf8(folder.empty() ? std::string(".") : folder, ec);
    if (ec || !fs::is_directory(path, ec)) return out;
    out.found = true;
    const std::string_view mask =
        whole ? std::string_view() : std::string_view(value).substr(folder.size());
    Walk(value, out, give_up).Folder(folder, "", whole, mask);
    std::sort(out.files.begin(), out.files.end());
    return out;
}

}  // namespace pondrel
