// SETUP --uninstall of the Linux stub (uninstall.h): the question, the decisions
// (installed_files.h), then the files, the shortcuts and the folders left empty, in that order.
//
// Which folders an install made cannot be told afterwards (it keeps no record of them), so the
// folders tried are those of every target and shortcut, walking up while they are empty; what
// keeps a folder the system or the user owns is that it is never empty in use, and, for those
// that may be empty (a fresh home's Desktop, /usr/local/games), the list of folders that are
// never removed.

#include "installer/uninstall.h"

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "compress/file_path.h"
#include "installer/installed_files.h"
#include "internal.h"

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

// Folders of a Linux system that may well be empty and are never removed (those directly below
// "/" are never removed either).
constexpr std::string_view kSystemFolders[] = {
    "/usr/bin",
    "/usr/sbin",
    "/usr/lib",
    "/usr/lib32",
    "/usr/lib64",
    "/usr/libexec",
    "/usr/include",
    "/usr/share",
    "/usr/src",
    "/usr/games",
    "/usr/local",
    "/usr/local/bin",
    "/usr/local/sbin",
    "/usr/local/lib",
    "/usr/local/lib64",
    "/usr/local/libexec",
    "/usr/local/include",
    "/usr/local/share",
    "/usr/local/etc",
    "/usr/local/src",
    "/usr/local/games",
    "/usr/local/man",
    "/usr/local/share/man",
    "/usr/share/man",
    "/usr/share/applications",
    "/usr/share/doc",
    "/usr/share/icons",
    "/usr/share/pixmaps",
    "/usr/share/locale",
    "/usr/share/info",
    "/usr/share/mime",
    "/usr/share/fonts",
    "/usr/local/share/applications",
    "/usr/local/share/doc",
    "/usr/local/share/icons",
    "/var/lib",
    "/var/cache",
    "/var/log",
    "/var/opt",
    "/var/tmp",
    "/var/spool",
    "/var/local",
    "/etc/xdg",
    "/etc/opt",
};

bool IsSystemFolder(const fs::path& folder) {
    const fs::path relative = folder.relative_path();
    if (std::distance(relative.begin(), relative.end()) <= 1) return true;
    const std::string& name = folder.native();
    for (const std::string_view system : kSystemFolders)
        if (name == system) return true;
    // The man page sections below each man folder.
    for (const std::string_view man :
         {"/usr/share/man/man", "/usr/local/share/man/man", "/usr/local/man/man"})
        if (name.size() == man.size() + 1 && name.compare(0, man.size(), man) == 0 &&
            name.back() >= '1' && name.back() <= '9')
            return true;
    return false;
}

// The desktop entry at `where` is the one an install writes for it.
bool IsOurs(const fs::path& where, const std::string& text) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(where, ec))) return false;
    FileStream in(where.string(), FileStream::Mode::OpenRead);
    std::string held(text.size() + 1, '\0');
    held.resize(ReadFully(in, held.data(), held.size()));
    return held == text;
}

struct Shortcut {
    fs::path where;
    bool ours;
};

}  // namespace

Plan ReadUninstallPlan(Stream& file, const Places& places) {
    try {
        return ReadPlan(file, places);
    } catch (const ERefused& e) {
        throw AsUninstallRefusal(e);
    }
}

int Uninstall(Stream& file, const Plan& plan, const Places& places, Console& console, bool yes,
              const std::string& setup_name) {
    if (!yes) {
        if (!console.CanAsk())
            throw ERefused(file.Name(),
                           "nothing removed: the uninstall asks first, and there is no terminal "
                           "to answer on (--yes answers yes)");
        if (!console.Ask("Remove the files, shortcuts and folders that " + ShownName(setup_name) +
                         " installed?"))
            throw ERefused(file.Name(), "nothing removed: the question was answered no");
    }
    const std::vector<SetupFileEntry>& entries = plan.contents.Entries;
    const ExtractPlan& steps = plan.targets;

    // Every decision before anything is removed.
    for (const PlannedEntry& step : steps.entries)
        RefuseLinksBelow(places.root.string(), step.target);
    const std::vector<Found> found = FindInstalled(file, entries, steps);
    std::vector<Shortcut> shortcuts;
    std::set<fs::path> seen;
    const auto shortcut_folders = ShortcutFolders(places);
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (int k = 0; k < kShortcutTypes; ++k) {
            const std::string& name = entries[i].ShortcutNames[k];
            if (name.empty() || shortcut_folders[k].empty()) continue;
            const fs::path where = Rooted(shortcut_folders[k] / DesktopFileName(name), places);
            if (!seen.insert(where).second) continue;
            RefuseLinksBelow(places.root.string(), where.string());
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(where, ec))) continue;
            const std::string text = DesktopEntry(
                name, steps.entries[i].path, static_cast<ShortcutType>(k) == ShortcutType::SendTo);
            shortcuts.push_back({where, IsOurs(where, text)});
        }

    bool failed = false;
    const auto remove = [&](const fs::path& path, const std::string& said) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            console.Notice(Shown(path) + ": not removed: " + ec.message());
            failed = true;
            return false;
        }
        console.Progress(said + Shown(path));
        return true;
    };
    std::size_t removed = 0, kept = 0, gone = 0, links = 0, folders = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const fs::path& target = steps.entries[i].target;
        switch (found[i]) {
            case Found::Same:
                if (remove(target, "removed ")) ++removed;
                break;
            case Found::Changed:
                ++kept;
                console.Notice(Shown(target) +
                               ": kept: it does not hold what this setup installed there");
                break;
            case Found::Missing:
                ++gone;
                break;
            case Found::Superseded:
                break;
        }
    }
    for (const Shortcut& shortcut : shortcuts) {
        if (!shortcut.ours)
            console.Notice(Shown(shortcut.where) + ": kept: a shortcut this setup did not make");
        else if (remove(shortcut.where, "removed shortcut "))
            ++links;
    }

    std::vector<std::string> tried;
    for (const PlannedEntry& step : steps.entries) tried.emplace_back(PathParent(step.target));
    for (const Shortcut& shortcut : shortcuts) tried.push_back(shortcut.where.parent_path());
    std::vector<fs::path> anchors = {places.home, places.cwd, places.config_home, places.data_home};
    anchors.insert(anchors.end(), shortcut_folders.begin(), shortcut_folders.end());
    const auto keep = [&](const std::string& folder) {
        if (!places.root.empty()) return IsAtOrBelow(places.root.string(), folder);
        if (IsSystemFolder(folder)) return true;
        for (const fs::path& anchor : anchors)
            if (!anchor.empty() && IsAtOrBelow(anchor.string(), folder)) return true;
        return false;
    };
    RemoveEmptyFolders(tried, keep, [&](const std::string& folder) {
        ++folders;
        console.Progress("removed folder " + Shown(folder));
    });

    std::string summary = Count(removed, "file", "files") + " removed";
    if (kept != 0) summary += ", " + std::to_string(kept) + " kept";
    if (gone != 0) summary += ", " + std::to_string(gone) + " already gone";
    if (links != 0) summary += ", " + Count(links, "shortcut", "shortcuts");
    if (folders != 0) summary += ", " + Count(folders, "folder", "folders");
    console.Progress(summary);
    return failed ? kFailed : kInstalled;
}

}  // namespace pondrel::installer
