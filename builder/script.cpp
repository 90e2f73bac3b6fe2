#include "builder/script.h"

#include <filesystem>
#include <system_error>

#include "builder/setup_format.h"
#include "compress/utf8_path.h"

namespace pondrel {

namespace {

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
    SetupEntry& Current() { return project_.Entries.back(); }
    void Refuse(const std::string& message) {
        ui_.AddLogLine(message);
        project_.Accepted = false;
    }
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

    BuildFrontEnd& ui_;
    SetupProject project_;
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
    if (project_.HasQuestion && project_.Question.empty()) {
        // The question will be the setup file's name.
        const std::string question = LowerAscii(FileNamePart(project_.SetupFileName));
        if (HasBar(question))
            Refuse("ERROR: A \"|\" can not be stored in a setup file: the question would be \"" +
                   question + "\"");
    }
    if (project_.EntryCount == 0) Refuse("No input files to process...");
    if (!project_.Accepted) ui_.SetLogColours(LogColours::Failure);
    return std::move(project_);
}

bool Checker::Line(int number, const std::string& line) {
    const ScriptLine parsed = ParseMemo(line);
    const std::string& value = parsed.Value;
    bool recognised = true;
    switch (parsed.Key.empty() ? '\0' : UpperAscii(parsed.Key.front())) {
        case 'E':
            return Exe(value);
        case 'Q':
            project_.HasQuestion = true;
            project_.Question = value;
            if (HasBar(value)) RefuseBar(number, line);
            break;
        case 'I':
            Input(value);
            break;
        case 'R':
            Current().RunOption = value == "now" ? TRunOption::RunNow : TRunOption::RunAtEnd;
            break;
        case 'S':
            recognised = Shortcut(number, line, value);
            break;
        case 'N':
            Current().ReplaceRule = true;
            Current().HasPrompt.clear();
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
    return true;
}

void Checker::Input(const std::string& value) {
    if (!FileExists(value)) {
        Refuse("ERROR: Can not find file: " + value);
        return;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(PathFromUtf8(value, ec), ec);
    if (!ec && size >= static_cast<std::uintmax_t>(kMaxInputSize)) {
        Refuse("ERROR: File is too large (2 GiB or more): " + value);
        return;
    }
    Current().InputPath = value;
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
        if (HasBar(name)) RefuseBar(number, line);
        return true;
    }
    return false;
}

void Checker::Has(int number, const std::string& line, const std::string& value) {
    SetupEntry& entry = Current();
    entry.ReplaceRule = true;
    entry.HasPrompt = value.empty() ? LowerAscii(FileNamePart(entry.InputPath)) : value;
    if (HasBar(entry.HasPrompt)) RefuseBar(number, line);
}

void Checker::Output(int number, const std::string& line, const std::string& value) {
    const std::string folder = FolderPart(value);
    std::string name = value;
    if (folder.empty())
        name = project_.LastOutputFolder + value;
    else
        project_.LastOutputFolder = folder;
    if (HasBar(name)) RefuseBar(number, line);
    Current().OutputName = std::move(name);
    ++project_.EntryCount;
    project_.Entries.emplace_back();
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
    if (path.empty()) return false;
    std::error_code ec;
    const std::filesystem::path file = PathFromUtf8(path, ec);
    return !ec && std::filesystem::is_regular_file(file, ec);
}

SetupProject CheckScript(BuildFrontEnd& ui) {
    return Checker(ui).Run();
}

}  // namespace pondrel
