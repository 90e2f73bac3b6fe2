#include "builder/output_names.h"

#include <algorithm>
#include <system_error>

#include "builder/listing.h"
#include "compress/stream.h"
#include "compress/utf8_path.h"

namespace pondrel {

namespace {

bool IsPathSeparator(char c) {
    return c == '\\' || c == '/';
}

// A path in a message: its parts can come from a setup file (builder/listing.h).
std::string Shown(const std::filesystem::path& path) {
    return ShownName(Utf8FromPath(path));
}

}  // namespace

bool IsWindowsName(std::string_view part) {
    for (const char c : part)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return false;
    if (part.back() == '.' || part.back() == ' ') return false;
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == device) return false;
    if (upper.starts_with("COM") || upper.starts_with("LPT")) {
        const std::string_view number = std::string_view(upper).substr(3);
        // A digit, or superscript one, two or three in UTF-8.
        if ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
            number == "\xC2\xB2" || number == "\xC2\xB3")
            return false;
    }
    return true;
}

std::filesystem::path ExtractPath(std::string_view output_name) {
    if (output_name.empty() || IsPathSeparator(output_name.back()) ||
        output_name.find('\0') != std::string_view::npos)
        return {};
    std::string_view rest = output_name;
    // A drive: "c:\dir\file", or "c:file" relative to that drive's folder.
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')))
        rest.remove_prefix(2);
    std::filesystem::path relative;
    bool first = true;
    while (!rest.empty()) {
        const auto sep = std::find_if(rest.begin(), rest.end(), IsPathSeparator);
        const std::string_view part = rest.substr(0, static_cast<std::size_t>(sep - rest.begin()));
        rest.remove_prefix(part.size() + (sep == rest.end() ? 0 : 1));
        if (part.empty() || part == ".") continue;
        const bool home = first && part == "~" && !rest.empty();
        first = false;
        if (home) continue;
        if (part == "..") return {};
#ifdef _WIN32
        if (!IsWindowsName(part)) return {};
#endif
        std::error_code ec;
        const std::filesystem::path name = PathFromUtf8(part, ec);
        if (ec) return {};  // not UTF-8 (Windows): it names no file there
        relative /= name;
    }
    return relative;
}

std::filesystem::path TargetFolders::Prepare(const std::filesystem::path& relative) {
    std::filesystem::path folder = root_;
    if (checked_.count(NativeView((root_ / relative).parent_path().native())) != 0)
        return root_ / relative;
    std::vector<std::size_t> levels;  // the length of each folder's path that was checked now
    bool making = false;
    // The folders made here and their one mark come together: a signal waits for the mark.
    DeferInterrupts defer;
    const auto mark = [&] {
        if (making)
            marks_.emplace_back(created_.back().first, InterruptMark::Kind::Folder,
                                created_.back().second);
    };
    try {
        for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end();
             ++it) {
            folder /= *it;
            if (checked_.count(NativeView(folder.native())) != 0) continue;
            std::error_code ec;
            const auto status = std::filesystem::symlink_status(folder, ec);
            if (std::filesystem::is_symlink(status))
                throw ERefusedPath(Shown(folder), "is a link; not followed out of the folder");
            if (!std::filesystem::exists(status)) {
                if (!std::filesystem::create_directory(folder, ec) && ec)
                    throw StreamError(Shown(folder), "cannot create folder: " + ec.message());
                if (!making) created_.emplace_back(std::filesystem::path(), 0);
                making = true;
                created_.back().first = folder;
                ++created_.back().second;
            } else if (!std::filesystem::is_directory(status)) {
                throw ERefusedPath(Shown(folder), "not a folder");
            }
            levels.push_back(folder.native().size());
        }
    } catch (...) {
        mark();
        throw;
    }
    mark();
    if (!levels.empty()) {
        // The views point into the leaf's string, which the set keeps where it is.
        const NativeView leaf(*leaves_.insert(folder.native()).first);
        for (const std::size_t length : levels) checked_.insert(leaf.substr(0, length));
    }
    return root_ / relative;
}

void TargetFolders::RemoveCreated() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        std::filesystem::path folder = it->first;
        for (std::size_t level = 0; level < it->second; ++level) {
            std::error_code ec;
            std::filesystem::remove(folder, ec);  // only an empty folder goes
            folder = folder.parent_path();
        }
    }
    created_.clear();
    marks_.clear();
    checked_.clear();
    leaves_.clear();
}

std::filesystem::path PrepareTarget(const std::filesystem::path& root,
                                    const std::filesystem::path& relative) {
    return TargetFolders(root).Prepare(relative);
}

}  // namespace pondrel
