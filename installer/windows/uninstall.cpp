// SETUP --uninstall of the Windows stub, and the registration that an install leaves for it
// (uninstall.h). The decisions are installed_files.h's, shared with the Linux stub.
//
// The running copy: Windows does not remove a program's file while it runs, so the copy started
// from the list of installed programs asks for its removal at the next restart (MoveFileEx with
// MOVEFILE_DELAY_UNTIL_REBOOT, which needs the right to write the machine's pending renames), and
// says what it did. The setup program itself, run with --uninstall while the copy is not running,
// removes the copy at once. Paths are compress/file_path.h's UTF-8 strings, turned into UTF-16 at
// each Win32 call.

#include "uninstall.h"

#include <windows.h>

#include <knownfolders.h>
#include <objidl.h>
#include <shobjidl.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "builder/listing.h"
#include "builder/sha256.h"
#include "compress/file_path.h"
#include "installer/installed_files.h"
#include "win32.h"

namespace pondrel::winstub {

using installer::Found;

namespace {

// Registers an installed setup in the user's list of installed programs and later removes what it
// installed. Register copies the setup program into the install location under a prefixed name and
// writes a registry key that starts that copy with --uninstall. Uninstall reads the same plan
// again and works out the same location, setup name and key, so those helpers must give the same
// answer on both sides. It makes its decisions about files and shortcuts first, then removes
// files, shortcuts, the copy, the key and at last the emptied folders. A failed removal is
// remembered and keeps the registration in place.
constexpr wchar_t kUninstallKeys[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Register puts this before the setup's name and SetupName takes it off again. If the two
// differed, the copy would look for another registry key than the one it was registered under.
constexpr std::string_view kCopyPrefix = "uninstall-";

std::string Shown(const std::string& path) {
    return ShownName(path);
}

std::string Quoted(std::string_view text) {
    return '"' + ShownName(text) + '"';
}

std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Fold(const std::string& name) {
    return FoldWindowsCase(name);
}

// Compares the paths as text, without regard to case or to how they are written; it does not ask
// the disk whether two different paths lead to one file.
bool SamePath(const std::string& a, const std::string& b) {
    return Fold(NormalPath(a)) == Fold(NormalPath(b));
}

// The known folders that are never removed and never an install location.
std::vector<std::string> KnownFolders() {
    const KNOWNFOLDERID* const ids[] = {
        &FOLDERID_Profile,
        &FOLDERID_UserProfiles,
        &FOLDERID_Public,
        &FOLDERID_Desktop,
        &FOLDERID_PublicDesktop,
        &FOLDERID_Documents,
        &FOLDERID_Downloads,
        &FOLDERID_Music,
        &FOLDERID_Pictures,
        &FOLDERID_Videos,
        &FOLDERID_Templates,
        &FOLDERID_RoamingAppData,
        &FOLDERID_LocalAppData,
        &FOLDERID_LocalAppDataLow,
        &FOLDERID_UserProgramFiles,
        &FOLDERID_ProgramFiles,
        &FOLDERID_ProgramFilesX86,
        &FOLDERID_ProgramFilesCommon,
        &FOLDERID_ProgramFilesCommonX86,
        &FOLDERID_ProgramData,
        &FOLDERID_Windows,
        &FOLDERID_System,
        &FOLDERID_Fonts,
        &FOLDERID_Startup,
        &FOLDERID_Programs,
        &FOLDERID_StartMenu,
        &FOLDERID_SendTo,
        &FOLDERID_CommonStartup,
        &FOLDERID_CommonPrograms,
        &FOLDERID_CommonStartMenu,
    };
    std::vector<std::string> folders;
    // A folder this system does not have comes back empty and is left out.
    for (const KNOWNFOLDERID* id : ids)
        if (std::string folder = KnownFolder(*id); !folder.empty())
            folders.push_back(std::move(folder));
    return folders;
}

// A folder at or above one of `anchors`, or a drive's top folder.
bool AtOrAbove(const std::string& folder, const std::vector<std::string>& anchors) {
    if (PathRelativePart(folder).empty()) return true;
    // Asks whether the anchor lies at or below `folder`, not the reverse. With the anchor
    // C:\Users\me\Desktop, C:\Users is protected, but C:\Users\me\Desktop\Game is not.
    for (const std::string& anchor : anchors)
        if (!anchor.empty() && installer::IsAtOrBelow(anchor, folder, Fold)) return true;
    return false;
}

// Where the copy goes and what the registration names as the install location.
std::string InstallLocation(const Plan& plan, const std::vector<std::string>& known) {
    // The plan must have an entry, as front() is taken at once; both callers test this first. The
    // paths are those without the root.
    const std::vector<PlannedEntry>& steps = plan.targets.entries;
    const std::string first(PathParent(steps.front().path));
    std::string common = first;
    // Climbs from the first file's folder until every file lies below. C:\App\bin\a.exe and
    // C:\App\data\b.dat give C:\App. The climb stops at the drive's top folder, so it ends even
    // for files on two drives.
    for (const PlannedEntry& step : steps)
        while (!PathRelativePart(common).empty() &&
               !installer::IsAtOrBelow(step.path, common, Fold))
            common = std::string(PathParent(common));
    // Files spread over unrelated folders meet in a shared folder such as C:\Users; the first
    // file's folder is taken then.
    return AtOrAbove(common, known) ? first : common;
}

// The setup file's own name: the program's, or, for the copy in its install location, the name
// after "uninstall-".
std::string SetupName(const std::string& self, const std::string& location) {
    const std::string name(PathFileName(self));
    // In the install location "uninstall-game.exe" gives "game.exe". Anywhere else the name stays
    // whole, since a setup program may really be called that.
    if (name.size() > kCopyPrefix.size() &&
        Fold(name.substr(0, kCopyPrefix.size())) == Fold(std::string(kCopyPrefix)) &&
        SamePath(std::string(PathParent(self)), location))
        return name.substr(kCopyPrefix.size());
    return name;
}

std::string DisplayName(const std::string& setup_name) {
    // The folded text is in upper case, hence ".EXE". "Setup.exe" gives "Setup", while a file
    // named just ".exe" keeps its name.
    if (setup_name.size() > 4 && Fold(setup_name.substr(setup_name.size() - 4)) == ".EXE")
        return setup_name.substr(0, setup_name.size() - 4);
    return setup_name;
}

// The eight hex digits come from the folded location, so one setup installed in two folders gets
// two registrations, while the same folder written in another case finds its old one.
std::string KeyName(const std::string& setup_name, const std::string& location) {
    const std::string folded = Fold(location);
    const std::string hash = DigestHex(Sha256Of(folded.data(), folded.size())).substr(0, 8);
    return "Pondrel." + DisplayName(setup_name) + "." + hash;
}

// Closes the key at the end of the scope. The registry calls fill `h` through its address, and a
// null `h` means there is nothing to close.
struct RegistryKey {
    HKEY h = nullptr;
    RegistryKey() = default;
    ~RegistryKey() {
        if (h != nullptr) ::RegCloseKey(h);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
};

std::wstring KeyPath(const std::string& key) {
    return kUninstallKeys + Wide(key);
}

// Any failure to open the key, not just its absence, counts as no registration.
bool KeyExists(const std::string& key) {
    RegistryKey opened;
    return ::RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(key).c_str(), 0, KEY_READ, &opened.h) ==
           ERROR_SUCCESS;
}

// REG_SZ data is measured in bytes with the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS SetNumber(HKEY key, const wchar_t* name, DWORD value) {
    return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof value);
}

// The path a .lnk file names; empty when it cannot be read as one.
std::string LinkTarget(const std::string& link) {
    // First in the scope, so that the interface pointers below are released before COM is closed.
    const ComScope com;
    ComPtr<IShellLinkW> shell_link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&shell_link.p))))
        return {};
    ComPtr<IPersistFile> file;
    if (FAILED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p))) ||
        FAILED(file->Load(Wide(link).c_str(), STGM_READ)))
        return {};
    // Zeroed and one longer than the size passed on, so the text is terminated, and it stays empty
    // when the link names no file path.
    wchar_t buffer[MAX_PATH + 1] = {};
    // SLGP_RAWPATH returns the path as the link stores it, which is what has to match the path
    // that the shortcut was made with.
    if (FAILED(shell_link->GetPath(buffer, MAX_PATH, nullptr, SLGP_RAWPATH))) return {};
    return Narrow(buffer);
}

// One shortcut found on disk: `where` is its path below the root, and `ours` tells that it points
// at the file this setup installs for that entry.
struct Shortcut {
    std::string where;
    bool ours;
};

// The two files hold the same bytes (read in step, a buffer at a time).
bool SameBytes(const std::string& a, const std::string& b) {
    try {
        FileStream one(a, FileStream::Mode::OpenRead);
        FileStream two(b, FileStream::Mode::OpenRead);
        // Unequal sizes settle it without reading.
        if (one.Size() != two.Size()) return false;
        std::vector<char> x(64 * 1024), y(64 * 1024);
        for (;;) {
            const std::size_t n = ReadFully(one, x.data(), x.size());
            if (ReadFully(two, y.data(), y.size()) != n ||
                !std::equal(x.begin(), x.begin() + n, y.begin()))
                return false;
            // A short read is the end of both files, as both reads gave `n`. For a file of exactly
            // 128 KB the third round reads 0 bytes, compares nothing and returns true.
            if (n < x.size()) return true;
        }
    } catch (const StreamError&) {
        // A file that cannot be read counts as different, so the caller keeps it.
        return false;
    }
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// A name placed by the current folder ("dir\file") or its drive ("\dir\file"): an uninstall that
// the list of installed programs starts, in a current folder of its own, would not find it.
bool NeedsTheCurrentFolder(std::string_view name) {
    const bool drive = name.size() >= 3 && name[1] == ':' && IsSeparator(name[2]);
    const bool profile =
        name == "~" || (name.size() >= 2 && name[0] == '~' && IsSeparator(name[1]));
    // "c:\dir\f" and "~\dir\f" mean the same file wherever the uninstall is started; "dir\f" and
    // "\dir\f" do not.
    return !drive && !profile;
}

}  // namespace

// Failures are told through the Ui and not thrown. The key is written last, so it is not made
// unless the copy it points to is in place.
void Register(const std::string& self, const Plan& plan, Ui& ui) {
    // InstallLocation needs at least one entry.
    if (plan.targets.entries.empty()) return;
    // One such name is enough to leave the whole setup unregistered, as the uninstall from the
    // list works on all entries at once.
    for (const SetupFileEntry& entry : plan.contents.Entries)
        if (NeedsTheCurrentFolder(entry.OutputName)) {
            ui.Progress(
                "not registered for removal: " + Quoted(entry.OutputName) +
                " is placed by the current folder (or drive), which an uninstall started from the "
                "list of installed programs would not know (" +
                ShownName(PathFileName(self)) + " --uninstall here removes it)");
            return;
        }
    const std::string location = InstallLocation(plan, KnownFolders());
    const std::string setup_name = SetupName(self, location);
    const std::string copy = JoinPath(location, std::string(kCopyPrefix) + setup_name);
    // The copy must not overwrite a file that the setup has just installed under the same name.
    for (const PlannedEntry& step : plan.targets.entries)
        if (SamePath(step.path, copy)) {
            ui.Notice("not registered for removal: the setup installs a file of its own at " +
                      Shown(copy));
            return;
        }
    // When the installed copy itself is running, source and target are one file and there is
    // nothing to copy. FALSE lets the copy replace one left by an earlier install.
    if (!SamePath(self, copy) && !::CopyFileW(Wide(self).c_str(), Wide(copy).c_str(), FALSE)) {
        ui.Notice("not registered for removal: cannot copy the setup program to " + Shown(copy) +
                  ": " + SystemMessage(::GetLastError()));
        return;
    }
    const std::string key = KeyName(setup_name, location);
    // Quoted because the location may hold spaces; the arguments follow outside the quotes.
    const std::wstring program = L"\"" + Wide(copy) + L"\"";
    RegistryKey made;
    // Opens the key if it exists, so a repeated install writes its values again. The key belongs
    // to the current user, and each value is written only if the steps before it succeeded.
    LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(key).c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &made.h, nullptr);
    if (rc == ERROR_SUCCESS) rc = SetText(made.h, L"DisplayName", Wide(DisplayName(setup_name)));
    if (rc == ERROR_SUCCESS) rc = SetText(made.h, L"UninstallString", program + L" --uninstall");
    if (rc == ERROR_SUCCESS)
        rc = SetText(made.h, L"QuietUninstallString", program + L" --uninstall /S");
    if (rc == ERROR_SUCCESS) rc = SetText(made.h, L"InstallLocation", Wide(location));
    if (rc == ERROR_SUCCESS) rc = SetText(made.h, L"DisplayIcon", Wide(copy));
    // These two values tell Windows to offer neither Change nor Repair for the program.
    if (rc == ERROR_SUCCESS) rc = SetNumber(made.h, L"NoModify", 1);
    if (rc == ERROR_SUCCESS) rc = SetNumber(made.h, L"NoRepair", 1);
    if (rc != ERROR_SUCCESS) {
        ui.Notice("not registered for removal: cannot write HKEY_CURRENT_USER\\" +
                  Narrow(KeyPath(key)) + ": " + SystemMessage(static_cast<DWORD>(rc)));
        return;
    }
    ui.Progress("registered for removal as " + key + ", by " + Shown(copy));
}

Plan ReadUninstallPlan(Stream& file, const Places& places) {
    try {
        return ReadPlan(file, places);
    } catch (const ERefused& e) {
        // InstallPath's message ends in "nothing installed", which suits an install only, so the
        // refusal is passed on in its uninstall form. Other exceptions go through unchanged.
        throw AsUninstallRefusal(e);
    }
}

int Uninstall(Stream& file, const Plan& plan, const Places& places, Ui& ui, bool yes,
              const std::string& self) {
    const std::vector<SetupFileEntry>& entries = plan.contents.Entries;
    const ExtractPlan& steps = plan.targets;
    const std::vector<std::string> known = KnownFolders();
    // Says that a registration is possible, not that one exists: KeyExists decides that later. A
    // tree below a root has none, and a plan without entries has no location.
    const bool registered = places.root.empty() && !entries.empty();
    const std::string location = registered ? InstallLocation(plan, known) : std::string();
    const std::string setup_name =
        registered ? SetupName(self, location) : std::string(PathFileName(self));
    // Ask also returns false when it cannot ask, so without `yes` a silent run removes nothing.
    if (!yes && !ui.Ask("Remove the files, shortcuts and folders that " + ShownName(setup_name) +
                        " installed?")) {
        ui.Notice(file.Name() + ": nothing removed: the question was answered no");
        return kRefused;
    }

    // Every decision before anything is removed.
    for (const PlannedEntry& step : steps.entries)
        installer::RefuseLinksBelow(places.root, step.target);
    // The result has one state for each entry, at the same index as `entries` and `steps.entries`.
    const std::vector<Found> found = installer::FindInstalled(file, entries, steps, Fold);
    std::vector<Shortcut> shortcuts;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (int k = 0; k < kShortcutTypes; ++k) {
            const std::string& name = entries[i].ShortcutNames[k];
            const std::string& folder = places.shortcut_folders[k];
            if (name.empty() || folder.empty()) continue;
            const std::string where = Rooted(JoinPath(folder, ShortcutFile(name)), places);
            // Two entries may name the same shortcut; the folded path lets it be listed, removed
            // and counted once.
            if (!seen.insert(Fold(where)).second) continue;
            installer::RefuseLinksBelow(places.root, where);
            const PathKind kind = KindOf(where);
            // A shortcut that is already gone is passed over without a word and is not counted.
            if (kind == PathKind::Missing) continue;
            // The link is compared with `path`, not `target`, since a shortcut holds the path
            // without the root. A folder at that place is not read as a link and counts as not
            // ours.
            shortcuts.push_back({where, kind == PathKind::File &&
                                            SamePath(LinkTarget(where), steps.entries[i].path)});
        }

    bool failed = false;
    // A failure is told and remembered, but does not stop the run: the remaining files are still
    // tried.
    const auto remove = [&](const std::string& path, const std::string& said) {
        if (!RemoveFile(path)) {
            ui.Notice(Shown(path) + ": not removed: " + SystemMessage(::GetLastError()));
            failed = true;
            return false;
        }
        ui.Progress(said + Shown(path));
        return true;
    };
    std::size_t removed = 0, kept = 0, gone = 0, links = 0, folders = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& target = steps.entries[i].target;
        // Only a file found unchanged is deleted. Changed ones are kept and reported, missing ones
        // just counted, and a state other than these three is passed over.
        if (found[i] == Found::Same) {
            if (remove(target, "removed ")) ++removed;
        } else if (found[i] == Found::Changed) {
            ++kept;
            ui.Notice(Shown(target) + ": kept: it does not hold what this setup installed there");
        } else if (found[i] == Found::Missing) {
            ++gone;
        }
    }
    for (const Shortcut& shortcut : shortcuts) {
        if (!shortcut.ours)
            ui.Notice(Shown(shortcut.where) + ": kept: a shortcut this setup did not make");
        else if (remove(shortcut.where, "removed shortcut "))
            ++links;
    }

    // Collected from all entries, even those whose file was kept: whether a folder goes depends on
    // its being empty, not on what was removed from it.
    std::vector<std::string> tried;
    for (const PlannedEntry& step : steps.entries) tried.emplace_back(PathParent(step.target));
    for (const Shortcut& shortcut : shortcuts) tried.emplace_back(PathParent(shortcut.where));
    if (registered && !failed) {
        // The registration goes with the files; it stays while something could not be removed,
        // so that the removal can be run again from the list.
        const std::string copy = JoinPath(location, std::string(kCopyPrefix) + setup_name);
        // Only a copy of this very setup program is removed (a file of that name may be another).
        if (KindOf(copy) == PathKind::File) {
            // A running program's file cannot be deleted. When another program file runs this, the
            // copy goes at once if its bytes match; when the copy runs itself, its removal is left
            // to the restart.
            if (!SamePath(self, copy)) {
                if (SameBytes(self, copy))
                    remove(copy, "removed ");
                else
                    ui.Notice(Shown(copy) + ": kept: it is not a copy of this setup program");
            } else if (::MoveFileExW(Wide(copy).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
                ui.Notice(Shown(copy) +
                          ": removed at the next restart (it is the running program)");
            else
                ui.Notice(Shown(copy) + ": not removed: it is the running program (" +
                          SystemMessage(::GetLastError()) + "); remove it by hand");
            // The location may hold none of the planned files directly, as with C:\App over bin
            // and data, so it would otherwise be missed.
            tried.push_back(location);
        }
        const std::string key = KeyName(setup_name, location);
        // Tested again because removing the copy may have failed just now. A copy that could not
        // be scheduled for the restart does not set `failed`, so its registration still goes.
        if (!failed && KeyExists(key)) {
            const LSTATUS rc = ::RegDeleteKeyW(HKEY_CURRENT_USER, KeyPath(key).c_str());
            if (rc == ERROR_SUCCESS) {
                ui.Progress("removed the registration " + key);
            } else {
                ui.Notice("the registration " + key +
                          " not removed: " + SystemMessage(static_cast<DWORD>(rc)));
                failed = true;
            }
        }
    }
    // Folders at or above one of these stay even when empty. Unknown ones are empty strings here,
    // which AtOrAbove skips.
    std::vector<std::string> anchors = known;
    anchors.push_back(places.cwd);
    anchors.push_back(places.profile);
    anchors.insert(anchors.end(), places.shortcut_folders.begin(), places.shortcut_folders.end());
    const auto keep = [&](const std::string& folder) {
        // Below a root only the root and the folders above it are kept; a staged Desktop folder
        // left empty may go, as it is part of the tree.
        if (!places.root.empty()) return installer::IsAtOrBelow(places.root, folder, Fold);
        return AtOrAbove(folder, anchors);
    };
    // Runs last, as files, shortcuts and the copy must be gone before their folders can be empty.
    installer::RemoveEmptyFolders(tried, keep, [&](const std::string& folder) {
        ++folders;
        ui.Progress("removed folder " + Shown(folder));
    });

    // Zero counts are left out except the first: "3 files removed, 1 kept, 2 folders". The copy of
    // the setup program is not counted among the files.
    std::string summary = Count(removed, "file", "files") + " removed";
    if (kept != 0) summary += ", " + std::to_string(kept) + " kept";
    if (gone != 0) summary += ", " + std::to_string(gone) + " already gone";
    if (links != 0) summary += ", " + Count(links, "shortcut", "shortcuts");
    if (folders != 0) summary += ", " + Count(folders, "folder", "folders");
    ui.Progress(summary);
    // Files that were kept are no failure; only a removal that was tried and did not work is.
    return failed ? kFailed : kInstalled;
}

}  // namespace pondrel::winstub
