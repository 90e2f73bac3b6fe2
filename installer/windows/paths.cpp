// Where an output name goes on Windows, where the shell keeps the user's folders, and the file
// names of shortcuts (stub.h).

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "builder/listing.h"
#include "builder/output_names.h"
#include "compress/file_path.h"
#include "stub.h"
#include "win32.h"

namespace pondrel::winstub {

namespace {

// Turns the names in a setup file into Windows paths and refuses the ones that do not fit.
// InstallPath picks a base folder from the form of the name (drive, current drive, profile or
// current folder), then AppendParts checks the remaining parts one by one and joins them into a
// relative path. ShortcutFile puts shortcut names through the same checks, but answers with an
// empty string where InstallPath throws. The folders come from a Places, whose root FromSystem
// leaves empty.
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsDriveLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string Quoted(std::string_view text) {
    return '"' + PrintableText(text) + '"';
}

// The next part of `rest` up to a separator, which is consumed too.
std::string_view NextPart(std::string_view& rest) {
    std::size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(0, end);
    // "a\b" gives "a" and leaves "b". "a\" also gives "a" but leaves nothing, so the trailing
    // separator is lost here and InstallPath has to look for it in the name itself.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return part;
}

// The parts of a relative name below `base`: false (with `why`) for a part that is "..", no
// Windows name, or not UTF-8.
bool AppendParts(std::string_view rest, std::string& relative, std::string& why) {
    while (!rest.empty()) {
        const std::string_view part = NextPart(rest);
        // Doubled and leading separators give empty parts, so "dir\\.\file" comes out as
        // "dir\file".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            why = "leads out of its folder (\"..\")";
            return false;
        }
        if (!IsWindowsName(part)) {
            why = "holds the part " + Quoted(part) +
                  ", which Windows does not keep as written (a ':', <>\"|?*, a device name such "
                  "as NUL, or a trailing dot or space)";
            return false;
        }
        if (!WidePath(part)) {
            why = "is not UTF-8";
            return false;
        }
        relative = JoinPath(relative, part);
    }
    return true;
}

}  // namespace

Places Places::FromSystem() {
    Places places;
    places.cwd = CurrentFolder();
    places.profile = KnownFolder(FOLDERID_Profile);
    // The order is the index of SetupFileEntry::ShortcutNames: entry k there is placed in folder k
    // here.
    const KNOWNFOLDERID* ids[kShortcutTypes] = {&FOLDERID_Desktop, &FOLDERID_Startup,
                                                &FOLDERID_Programs, &FOLDERID_StartMenu,
                                                &FOLDERID_SendTo};
    for (int k = 0; k < kShortcutTypes; ++k) places.shortcut_folders[k] = KnownFolder(*ids[k]);
    return places;
}

std::string InstallPath(std::string_view name, const Places& places) {
    // Throws on every call, so the code after a refuse() can rely on the condition it tested.
    const auto refuse = [name](const std::string& why) {
        throw ERefused("the output name " + Quoted(name) + " " + why + "; nothing installed");
    };
    if (name.find('\0') != std::string_view::npos) refuse("holds a NUL byte");
    std::string_view rest = name;
    std::string base;
    // "c:/dir/file" gives the base "c:\" and leaves "dir/file"; "c:file" and a bare "c:" are
    // refused, because they depend on the drive's own current folder.
    if (rest.size() >= 2 && rest[1] == ':' && IsDriveLetter(rest[0])) {
        if (rest.size() == 2 || !IsSeparator(rest[2]))
            refuse("names a drive without its folder (\"c:\\...\" names the drive's top folder)");
        base = std::string{rest[0], ':', '\\'};
        rest.remove_prefix(3);
    } else if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) {
        // A setup names drives: a server's share is no place it knows of.
        refuse("is a network path (\\\\server\\share); a setup installs to a drive");
    } else if (!rest.empty() && IsSeparator(rest[0])) {
        if (places.cwd.empty()) refuse("lies on the current drive, which cannot be told");
        base = places.cwd.substr(0, PathRootSize(places.cwd));
    } else if (rest == "~" || (rest.size() >= 2 && rest[0] == '~' && IsSeparator(rest[1]))) {
        if (places.profile.empty()) refuse("lies in the profile folder, which cannot be told");
        base = places.profile;
        // Takes off the "~" alone; the separator after it becomes an empty part that AppendParts
        // skips.
        rest.remove_prefix(1);
    } else {
        if (places.cwd.empty()) refuse("lies in the current folder, which cannot be told");
        base = places.cwd;
    }
    std::string relative;
    std::string why;
    if (!AppendParts(rest, relative, why)) refuse(why);
    // A bare "~" or "c:\" leaves no parts. Testing `relative` first also keeps back() from being
    // called on an empty name.
    if (relative.empty() || IsSeparator(name.back())) refuse("names no file");
    return NormalPath(JoinPath(base, relative));
}

std::string Rooted(const std::string& path, const Places& places) {
    return places.root.empty() ? path : JoinPath(places.root, PathRelativePart(path));
}

std::string ShortcutFile(std::string_view shortcut_name) {
    std::string relative;
    std::string why;
    // Nothing is thrown for a bad name: the caller gets an empty string and must test for it.
    if (!AppendParts(shortcut_name, relative, why) || relative.empty()) return {};
    relative += ".lnk";
    return relative;
}

}  // namespace pondrel::winstub
