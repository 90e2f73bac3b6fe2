#include "builder/script.h"

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "builder/folder_input.h"
#include "builder/setup_format.h"
#include "builder/stub_rules.h"
#include "compress/utf8_path.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pondrel {

namespace {

// What one look at a named file tells (following links, as opening it would): a script of many
// INPUT lines takes one look per input here and one for the same-file check, not four.
struct FileLook {
    bool regular = false;     // a regular file (and no NUL byte in its name)
    std::uintmax_t size = 0;  // its size, when regular
};

FileLook LookAt(const std::string& path) {
    FileLook look;
    // No file name holds a NUL byte: the system would read the name only up to it.
    if (path.empty() || path.find('\0') != std::string::npos) return look;
#ifdef _WIN32
    std::error_code ec;
    const std::filesystem::path file = PathFromUtf8(path, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return look;
    const auto size = std::filesystem::file_size(file, ec);
    look.regular = true;
    look.size = ec ? 0 : size;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return look;
    look.regular = true;
    look.size = static_cast<std::uintmax_t>(st.st_size);
#endif
    return look;
}

bool TooLarge(std::uintmax_t size) {
    return size >= static_cast<std::uintmax_t>(kMaxInputSize);
}

// Which file system object a name leads to, for the same-file check: on POSIX its device and
// inode from one look; elsewhere the name, compared through the library's own test.
class SameObject {
  public:
    explicit SameObject(const std::string& name) {
#ifdef _WIN32
        std::error_code ec;
        path_ = PathFromUtf8(name, ec);
        there_ = !name.empty() && !ec && std::filesystem::exists(path_, ec);
#else
        struct stat st {};
        there_ =
            !name.empty() && name.find('\0') == std::string::npos && ::stat(name.c_str(), &st) == 0;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
#endif
    }
    bool There() const {
        return there_;
    }
    bool Is(const std::string& other) const {
        if (!there_ || other.empty()) return false;
#ifdef _WIN32
        std::error_code ec;
        const std::filesystem::path path = PathFromUtf8(other, ec);
        return !ec && std::filesystem::equivalent(path_, path, ec) && !ec;
#else
        struct stat st {};
        return other.find('\0') == std::string::npos && ::stat(other.c_str(), &st) == 0 &&
               st.st_dev == dev_ && st.st_ino == ino_;
#endif
    }

  private:
    bool there_ = false;
#ifdef _WIN32
    std::filesystem::path path_;
#else
    dev_t dev_ = 0;
    ino_t ino_ = 0;
#endif
};

constexpr std::size_t kMaxValueChars = 255;

bool IsTrimmed(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// At most `limit` characters of `s`. A character is one byte, or one UTF-8 sequence (a lead byte
// and up to three continuation bytes): a cut never splits a sequence, so that a cut value is still
// valid text. ASCII, and any byte that starts no sequence, counts byte for byte.
std::string_view CutChars(std::string_view s, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t chars = 0; chars < limit && i < s.size(); ++chars) {
        const auto lead = static_cast<unsigned char>(s[i++]);
        if (lead < 0xC0) continue;
        for (int k = 0; k < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
             ++k)
            ++i;
    }
    return s.substr(0, i);
}

bool IsSeparator(char c) {
    return c == '\\' || c == ':' || c == '/';
}

std::size_t LastSeparator(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;)
        if (IsSeparator(path[i])) return i;
    return std::string_view::npos;
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool HasBar(std::string_view text) {
    return text.find(kFieldEnd) != std::string_view::npos;
}

// One check: the project being built and where its messages go.
class Checker {
  public:
    explicit Checker(BuildFrontEnd& ui) : ui_(ui) {}

    SetupProject Run();

  private:
    // What the check knows of the entry under construction beyond its SetupEntry.
    struct Open {
        bool folder = false;  // its INPUT is a folder or mask, whose files are `files`
        std::string input;
        std::vector<std::string> files;
        bool own_prompts = false;  // HAS= after a folder INPUT: each file's own name
        std::vector<std::pair<int, std::string>> runs, shortcuts;  // line numbers and lines
        int input_line = 0;                                        // its last INPUT line
        std::array<int, kShortcutTypes> shortcut_at{};             // each type's last line
    };
    // Where a closed entry came from: its OUTPUT line, its last RUN line, its last INPUT line and
    // the last SHORTCUT line of each type (0 for none).
    struct Lines {
        int output = 0;
        int run = 0;
        int input = 0;
        std::array<int, kShortcutTypes> shortcuts{};
    };

    SetupEntry& Current() { return project_.Entries.back(); }
    // Each fault is logged with the script line it is about: `at_`, the line being read, unless
    // set otherwise for the faults found after the last line.
    void Refuse(const std::string& message) {
        ui_.AddCheckLine(message, at_);
        project_.Accepted = false;
    }
    void Warn(const std::string& message) { ui_.AddCheckLine("WARNING: " + message, at_); }
    void RefuseBar(int number, const std::string& line) {
        Refuse("ERROR: A \"|\" can not be stored in a setup file (#" + std::to_string(number) +
               ") \"" + line + "\"");
    }
    // Acts on one line; false when the check stops here.
    bool Line(int number, const std::string& line);
    bool Exe(const std::string& value);
    void Input(const std::string& value);
    bool Shortcut(int number, const std::string& line, const std::string& value);
    void Has(int number, const std::string& line, const std::string& value);
    void Output(int number, const std::string& line, const std::string& value);
    void OutputFolder(int number, const std::string& line, const std::string& folder);
    void Close(int number);
    // The faults found once the whole script is read.
    void SameFiles();
    void StubRules();

    BuildFrontEnd& ui_;
    SetupProject project_;
    Open open_;
    std::vector<Lines> lines_;  // one per closed entry
    int at_ = 0;                // the script line that a fault logged now is about, 0 for none
    int question_line_ = 0;     // the last QUESTION line
    int exe_line_ = 0;          // the EXE line of the setup file's name
};

SetupProject Checker::Run() {
    ui_.SetLogColours(LogColours::Normal);
    ui_.ClearLog();
    const std::vector<std::string> lines = ui_.ScriptLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!Line(static_cast<int>(i) + 1, lines[i])) {
            project_.Stopped = true;
            return std::move(project_);
        }
    }
    at_ = question_line_;
    if (project_.HasQuestion && project_.Question.empty()) {
        // The question will be the setup file's name.
        const std::string question = LowerAscii(FileNamePart(project_.SetupFileName));
        if (HasBar(question))
            Refuse("ERROR: A \"|\" can not be stored in a setup file: the question would be \"" +
                   question + "\"");
    }
    SameFiles();
    StubRules();
    at_ = 0;
    if (project_.EntryCount == 0) Refuse("No input files to process...");
    if (!project_.Accepted) ui_.SetLogColours(LogColours::Failure);
    return std::move(project_);
}

bool Checker::Line(int number, const std::string& line) {
    at_ = number;
    const ScriptLine parsed = ParseMemo(line);
    const std::string& value = parsed.Value;
    bool recognised = true;
    switch (parsed.Key.empty() ? '\0' : UpperAscii(parsed.Key.front())) {
        case 'E':
            return Exe(value);
        case 'Q':
            project_.HasQuestion = true;
            project_.Question = value;
            question_line_ = number;
            if (HasBar(value)) RefuseBar(number, line);
            break;
        case 'I':
            Input(value);
            break;
        case 'R':
            Current().RunOption = value == "now" ? TRunOption::RunNow : TRunOption::RunAtEnd;
            open_.runs.emplace_back(number, line);
            break;
        case 'S':
            recognised = Shortcut(number, line, value);
            if (recognised) open_.shortcuts.emplace_back(number, line);
            break;
        case 'N':
            Current().ReplaceRule = true;
            Current().HasPrompt.clear();
            open_.own_prompts = false;
            break;
        case 'H':
            Has(number, line, value);
            break;
        case 'O':
            Output(number, line, value);
            break;
        case ';':
        case '\0':
            break;
        default:
            recognised = false;
    }
    if (!recognised) Refuse("UNRECOGNIZED LINE (#" + std::to_string(number) + ") \"" + line + "\"");
    return true;
}

bool Checker::Exe(const std::string& value) {
    if (FileExists(value) && ui_.ConfirmReplace() &&
        !ui_.AskReplaceSetupFile(value, "Are you sure you want to replace:" + value))
        project_.Accepted = false;
    if (!project_.Accepted) return false;
    project_.SetupFileName = value;
    exe_line_ = at_;
    return true;
}

void Checker::Input(const std::string& value) {
    open_.input_line = at_;
    if (const FileLook look = LookAt(value); look.regular) {
        if (TooLarge(look.size)) {
            Refuse("ERROR: File is too large (2 GiB or more): " + value);
            return;
        }
        Current().InputPath = value;
        open_.folder = false;
        open_.files.clear();
        return;
    }
    const FolderListing listing = ListFolderInput(value, [this] { return ui_.CheckGivenUp(); });
    if (listing.given_up) {
        project_.Accepted = false;  // whatever the rest says, nobody reads it
        return;
    }
    if (!listing.found) {
        Refuse("ERROR: Can not find file: " + value);
        return;
    }
    bool refused = false;
    for (const std::string& folder : listing.unreadable) {
        Refuse("ERROR: Can not read folder: " + folder);
        refused = true;
    }
    for (const auto& [path, link_to_folder] : listing.left_out)
        Warn((link_to_folder ? "Link to a folder not followed: " : "Not a file, left out: ") +
             path);
    if (listing.files.empty() && !refused) {
        Refuse("ERROR: No file matches: " + value);
        return;
    }
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
        if (i % 1024 == 1023 && ui_.CheckGivenUp()) {
            project_.Accepted = false;
            return;
        }
        const std::string path = FolderInputPath(value, listing.files[i]);
        if (const FileLook look = LookAt(path); look.regular && TooLarge(look.size)) {
            Refuse("ERROR: File is too large (2 GiB or more): " + path);
            refused = true;
        }
    }
    if (refused) return;
    Current().InputPath = value;
    open_.folder = true;
    open_.input = value;
    open_.files = listing.files;
}

bool Checker::Shortcut(int number, const std::string& line, const std::string& value) {
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos) return false;
    const std::string type = LowerAscii(std::string_view(value).substr(0, eq));
    for (int k = 0; k < kShortcutTypes; ++k) {
        if (type != kShortcutWords[k]) continue;
        const std::string name(
            TrimControls(CutChars(std::string_view(value).substr(eq + 1), kMaxValueChars)));
        Current().ShortcutNames[k] = name;
        open_.shortcut_at[static_cast<std::size_t>(k)] = number;
        if (HasBar(name)) RefuseBar(number, line);
        return true;
    }
    return false;
}

void Checker::Has(int number, const std::string& line, const std::string& value) {
    SetupEntry& entry = Current();
    entry.ReplaceRule = true;
    entry.HasPrompt = value.empty() ? LowerAscii(FileNamePart(entry.InputPath)) : value;
    open_.own_prompts = value.empty() && open_.folder;
    if (open_.own_prompts) entry.HasPrompt.clear();
    if (HasBar(entry.HasPrompt)) RefuseBar(number, line);
}

void Checker::Output(int number, const std::string& line, const std::string& value) {
    const std::string folder = FolderPart(value);
    std::string name = value;
    if (folder.empty())
        name = project_.LastOutputFolder + value;
    else
        project_.LastOutputFolder = folder;
    if (open_.folder) {
        OutputFolder(number, line, name);
    } else {
        if (HasBar(name)) RefuseBar(number, line);
        Current().OutputName = std::move(name);
        Close(number);
    }
    open_ = Open();
}

// Closes the entry under construction as it is.
void Checker::Close(int number) {
    lines_.push_back({number, open_.runs.empty() ? 0 : open_.runs.back().first, open_.input_line,
                      open_.shortcut_at});
    ++project_.EntryCount;
    project_.Entries.emplace_back();
}

// A folder or mask entry: one entry per file, under the folder that the OUTPUT line names.
void Checker::OutputFolder(int number, const std::string& line, const std::string& folder) {
    for (const auto& [at, text] : open_.runs) {
        at_ = at;
        Refuse("ERROR: RUN can not apply to a folder or mask INPUT (#" + std::to_string(at) +
               ") \"" + text + "\"");
    }
    for (const auto& [at, text] : open_.shortcuts) {
        at_ = at;
        Refuse("ERROR: SHORTCUT can not apply to a folder or mask INPUT (#" + std::to_string(at) +
               ") \"" + text + "\"");
    }
    at_ = number;
    if (folder.empty() || !IsSeparator(folder.back())) {
        Refuse(
            "ERROR: The OUTPUT of a folder or mask INPUT must name a folder, ending in \"/\" "
            "or \"\\\" (#" +
            std::to_string(number) + ") \"" + line + "\"");
        Current().OutputName = folder;
        Close(number);
        return;
    }
    if (HasBar(folder)) RefuseBar(number, line);
    const char sep = folder.find('\\') != std::string::npos ? '\\' : '/';
    const SetupEntry model = std::move(Current());
    project_.Entries.pop_back();
    for (const std::string& file : open_.files) {
        SetupEntry entry = model;
        entry.InputPath = FolderInputPath(open_.input, file);
        entry.OutputName = folder;
        for (const char c : file) entry.OutputName += c == '/' ? sep : c;
        if (open_.own_prompts) entry.HasPrompt = LowerAscii(FileNamePart(entry.InputPath));
        if (!HasBar(folder) && HasBar(entry.OutputName))
            Refuse("ERROR: A \"|\" can not be stored in a setup file: the output name would be \"" +
                   entry.OutputName + "\"");
        if (HasBar(entry.HasPrompt))
            Refuse("ERROR: A \"|\" can not be stored in a setup file: the prompt would be \"" +
                   entry.HasPrompt + "\"");
        project_.Entries.push_back(std::move(entry));
        lines_.push_back({number, 0, open_.input_line});
        ++project_.EntryCount;
    }
    project_.Entries.emplace_back();
}

// The setup file must not be one of the files it is made of: a build would pack the previous
// setup file into the next one (or overwrite the header it copies). The same file is the same
// file system object, whatever names lead to it.
void Checker::SameFiles() {
    const SameObject setup(project_.SetupFileName);
    if (!setup.There()) return;
    const auto same = [&setup](const std::string& other) { return setup.Is(other); };
    std::set<std::string> named;
    for (int k = 0; k < project_.EntryCount; ++k) {
        const std::string& input = project_.Entries[k].InputPath;
        if (named.count(input) == 0 && same(input)) {
            at_ = lines_[k].input;
            Refuse("ERROR: The setup file is one of its own input files: " + input);
            named.insert(input);
        }
    }
    const std::string header = ui_.HeaderFile(project_.SetupFileName);
    at_ = exe_line_;
    if (same(header)) Refuse("ERROR: The setup file is the setup header file: " + header);
}

// What the stub at the head of the setup file would refuse or trip over when it installs.
void Checker::StubRules() {
    const StubKind stub = StubKindOf(ui_.HeaderFile(project_.SetupFileName));
    if (stub == StubKind::Unknown || project_.EntryCount == 0) return;
    std::map<std::string, std::pair<std::string, int>> seen;  // key: first name, count
    std::vector<std::pair<std::string, int>> twice;  // the first name, the second's OUTPUT line
    bool any = false;
    for (int k = 0; k < project_.EntryCount; ++k) {
        const SetupEntry& entry = project_.Entries[k];
        if (entry.InputPath.empty()) continue;  // not written
        any = true;
        const std::string at = " (#" + std::to_string(lines_[k].output) + "): ";
        const std::string fault = OutputNameFault(stub, entry.OutputName);
        at_ = lines_[k].output;
        if (!fault.empty()) {
            Refuse("ERROR: " + fault + at + entry.OutputName);
        } else {
            auto& [first, count] = seen[SameOutputKey(stub, entry.OutputName)];
            if (count++ == 0)
                first = entry.OutputName;
            else if (count == 2)
                twice.emplace_back(first, lines_[k].output);
        }
        for (int t = 0; t < kShortcutTypes; ++t) {
            const int line = lines_[k].shortcuts[static_cast<std::size_t>(t)];
            const std::string shortcut_fault = ShortcutNameFault(stub, entry.ShortcutNames[t]);
            if (line == 0 || shortcut_fault.empty()) continue;
            at_ = line;
            Refuse("ERROR: " + shortcut_fault + " (#" + std::to_string(line) +
                   "): " + entry.ShortcutNames[t]);
        }
        if (stub == StubKind::Linux && entry.RunOption != TRunOption::RunNone) {
            const std::string run = " (#" + std::to_string(lines_[k].run) + "): ";
            at_ = lines_[k].run;
            switch (RunnableKind(entry.InputPath)) {
                case Runnable::Program:
                    break;
                case Runnable::Text:
                    Warn(
                        "RUN on a text file without \"#!\", which the Linux installer can not "
                        "start" +
                        run + entry.InputPath);
                    break;
                case Runnable::Neither:
                    Refuse("ERROR: RUN on a file that is not a program (no ELF, no \"#!\")" + run +
                           entry.InputPath);
                    break;
            }
        }
    }
    at_ = 0;
    if (!any) Refuse("ERROR: No entry has an INPUT file: the setup file would install nothing");
    for (const auto& [name, line] : twice) {
        at_ = line;
        Warn("More than one entry installs the same file: " + name);
    }
}

}  // namespace

ScriptLine ParseMemo(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {std::string(TrimControls(line)), {}};
    return {std::string(TrimControls(line.substr(0, eq))),
            std::string(TrimControls(CutChars(line.substr(eq + 1), kMaxValueChars)))};
}

std::vector<std::string> SplitScriptLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string FileNamePart(std::string_view path) {
    const std::size_t sep = LastSeparator(path);
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string FolderPart(std::string_view path) {
    const std::size_t sep = LastSeparator(path);
    return sep == std::string_view::npos ? std::string() : std::string(path.substr(0, sep + 1));
}

std::string_view TrimControls(std::string_view s) {
    while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
    return s;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool FileExists(const std::string& path) {
    return LookAt(path).regular;
}

SetupProject CheckScript(BuildFrontEnd& ui) {
    return Checker(ui).Run();
}

}  // namespace pondrel
