// Shortcuts as desktop entries: their folders, file names and texts (install.h).

#include <string>
#include <system_error>

#include "compress/stream.h"
#include "installer/install.h"
#include "internal.h"

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

// A value of type string in a desktop entry.
std::string EntryString(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                // Whitespace right after the '=' is dropped by readers of the format, so a leading
                // space must be written as \s. Spaces further on are kept as they are: "  a"
                // becomes "\s a".
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One argument of an Exec key, quoted (before the string escapes are applied).
std::string ExecArgument(std::string_view arg) {
    std::string out = "\"";
    for (const char c : arg) {
        // These four characters keep a special meaning inside double quotes. The backslash added
        // here is doubled later by EntryString, so '$' ends up as \\$ in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A single '%' would start a field code such as %F.
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// Returns an empty path when the file cannot be read or sets no usable folder; ShortcutFolders
// then falls back to Desktop below the home.
fs::path DesktopFolderFromUserDirs(const fs::path& config, const fs::path& home) {
    std::string text;
    try {
        FileStream in((config / "user-dirs.dirs").string(), FileStream::Mode::OpenRead);
        char buffer[4096];
        while (const std::size_t n = in.Read(buffer, sizeof buffer)) {
            text.append(buffer, n);
            // Bounds the memory an oversized file can take; what was read so far is still parsed.
            if (text.size() > 65536) break;
        }
    } catch (const StreamError&) {
        return {};
    }
    // There is no early exit, so the last usable line wins, and a line skipped by `continue`
    // leaves an earlier result standing.
    fs::path found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
        if (line.substr(0, kKey.size()) != kKey) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        line = line.substr(1, line.size() - 2);
        fs::path relative;
        constexpr std::string_view kHome = "$HOME";
        // "$HOME" must end the value or be followed by '/', so "$HOMEX/a" is not taken for a path
        // below the home.
        if (line.substr(0, kHome.size()) == kHome &&
            (line.size() == kHome.size() || line[kHome.size()] == '/')) {
            if (!SplitName(line.substr(kHome.size()), relative)) continue;
            // The home itself as desktop counts as unset and also clears an earlier result.
            found = relative.empty() ? fs::path() : home / relative;
        } else if (!line.empty() && line.front() == '/') {
            if (!SplitName(line, relative)) continue;
            found = fs::path("/") / relative;
        }
    }
    return found;
}

}  // namespace

std::array<fs::path, kShortcutTypes> ShortcutFolders(const Places& places) {
    std::array<fs::path, kShortcutTypes> folders;
    // Without a home every folder stays empty, even when config_home or data_home is set.
    if (places.home.empty()) return folders;
    const fs::path config =
        places.config_home.empty() ? places.home / ".config" : places.config_home;
    const fs::path data =
        places.data_home.empty() ? places.home / ".local" / "share" : places.data_home;
    fs::path desktop = DesktopFolderFromUserDirs(config, places.home);
    if (desktop.empty()) desktop = places.home / "Desktop";
    folders[static_cast<int>(ShortcutType::Desktop)] = desktop;
    folders[static_cast<int>(ShortcutType::Startup)] = config / "autostart";
    folders[static_cast<int>(ShortcutType::Programs)] = data / "applications";
    folders[static_cast<int>(ShortcutType::StartMenu)] = data / "applications";
    // The one file manager known to offer a Send To menu made of desktop entries.
    std::error_code ec;
    // The error code overload makes a folder that cannot be examined count as absent instead of
    // throwing.
    if (places.send_to_program || fs::is_directory(Rooted(data / "Thunar", places), ec))
        folders[static_cast<int>(ShortcutType::SendTo)] = data / "Thunar" / "sendto";
    return folders;
}

std::string DesktopFileName(std::string_view shortcut_name) {
    std::string name;
    for (const char c : shortcut_name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // bytes.
        const auto u = static_cast<unsigned char>(c);
        name += (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) ? '-' : c;
    }
    // Every leading dot is replaced, not just the first: "..a" becomes "__a".
    std::size_t dots = 0;
    while (dots < name.size() && name[dots] == '.') name[dots++] = '_';
    if (name.size() > 200) {
        // Steps back over UTF-8 continuation bytes so that no character is split: with a
        // three-byte character at bytes 199 to 201, the cut moves from 200 to 199.
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    if (name.empty()) name = "shortcut";
    return name + ".desktop";
}

// Quoting comes before string escaping because a reader undoes them in reverse. Escaped newlines
// keep the text at five lines whatever the name holds, and %F stands outside the quotes, where
// field codes are expanded.
std::string DesktopEntry(std::string_view name, const fs::path& program, bool with_files) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           EntryString(name) + "\nExec=" + EntryString(ExecArgument(program.string())) +
           (with_files ? " %F" : "") + "\nTerminal=false\n";
}

}  // namespace pondrel::installer
