#include "builder/output_names.h"

#include <algorithm>

#include "builder/listing.h"
#include "compress/file_path.h"
#include "compress/stream.h"

#ifdef _WIN32
#include <optional>
#endif

namespace pondrel {

namespace {

// A separator of output names, whatever system they were written for.
bool IsNameSeparator(char c) {
    return c == '\\' || c == '/';
}

// A path in a message: its parts can come from a setup file (builder/listing.h).
std::string Shown(const std::string& path) {
    return ShownName(path);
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

std::string ExtractPath(std::string_view output_name) {
    if (output_name.empty() || IsNameSeparator(output_name.back()) ||
        output_name.find('\0') != std::string_view::npos)
        return {};
    std::string_view rest = output_name;
    // A drive: "c:\dir\file", or "c:file" relative to that drive's folder.
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')))
        rest.remove_prefix(2);
    std::string relative;
    bool first = true;
    while (!rest.empty()) {
        const auto sep = std::find_if(rest.begin(), rest.end(), IsNameSeparator);
        const std::string_view part = rest.substr(0, static_cast<std::size_t>(sep - rest.begin()));
        rest.remove_prefix(part.size() + (sep == rest.end() ? 0 : 1));
        if (part.empty() || part == ".") continue;
        const bool home = first && part == "~" && !rest.empty();
        first = false;
        if (home) continue;
        if (part == "..") return {};
#ifdef _WIN32
        if (!IsWindowsName(part)) return {};
        if (!WidePath(part)) return {};  // not UTF-8: it names no file there
#endif
        if (!relative.empty()) relative += kPathSeparator;
        relative.append(part);
    }
    return relative;
}

std::string TargetFolders::Prepare(const std::string& relative) {
    std::string target = JoinPath(root_, relative);
    if (checked_.count(PathParent(target)) != 0) return target;
    std::string folder = root_;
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
        // Every part of `relative` but its last is a folder.
        std::size_t at = 0;
        while (true) {
            while (at < relative.size() && IsPathSeparator(relative[at])) ++at;
            std::size_t end = at;
            while (end < relative.size() && !IsPathSeparator(relative[end])) ++end;
            if (end >= relative.size()) break;
            const std::string_view part = std::string_view(relative).substr(at, end - at);
            at = end;
            if (!folder.empty() && !IsPathSeparator(folder.back())) folder += kPathSeparator;
            folder.append(part);
            if (checked_.count(folder) != 0) continue;
            const PathKind kind = KindOf(folder);
            if (kind == PathKind::Link)
                throw ERefusedPath(Shown(folder), "is a link; not followed out of the folder");
            if (kind == PathKind::Missing) {
                std::string reason;
                if (!MakeFolder(folder, reason)) {
                    // Made by another meanwhile: it is there, and not ours.
                    if (KindOf(folder) != PathKind::Folder)
                        throw StreamError(Shown(folder), "cannot create folder: " + reason);
                } else {
                    if (!making) created_.emplace_back(std::string(), 0);
                    making = true;
                    created_.back().first = folder;
                    ++created_.back().second;
                }
            } else if (kind != PathKind::Folder) {
                throw ERefusedPath(Shown(folder), "not a folder");
            }
            levels.push_back(folder.size());
        }
    } catch (...) {
        mark();
        throw;
    }
    mark();
    if (!levels.empty()) {
        // The views point into the leaf's string, which the set keeps where it is.
        const std::string_view leaf(*leaves_.insert(folder).first);
        for (const std::size_t length : levels) checked_.insert(leaf.substr(0, length));
    }
    return target;
}

void TargetFolders::RemoveCreated() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        std::string_view folder = it->first;
        for (std::size_t level = 0; level < it->second; ++level) {
            RemoveFolder(std::string(folder));  // only an empty folder goes
            folder = PathParent(folder);
        }
    }
    created_.clear();
    marks_.clear();
    checked_.clear();
    leaves_.clear();
}

std::string PrepareTarget(const std::string& root, const std::string& relative) {
    return TargetFolders(root).Prepare(relative);
}

}  // namespace pondrel
