#include "builder/writer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "builder/output_file.h"
#include "builder/setup_format.h"
#include "compress/compress.h"
#include "compress/utf8_path.h"

namespace pondrel {

namespace {

constexpr char kSeparatorLine[] = "---------------------------------";  // 33 hyphens
constexpr char kUnable[] = "Unable to create setup file";
constexpr std::size_t kCopyChunk = 64 * 1024;

constexpr const char* kShortcutOptions[kShortcutTypes] = {
    " Option: Create \"Desktop\" shortcut: ", " Option: Create \"Startup\" shortcut: ",
    " Option: Create \"Programs\" shortcut: ", " Option: Create \"Start Menu\" shortcut: ",
    " Option: Create \"Send To\" shortcut: "};

void WriteText(Stream& out, const std::string& text) {
    out.Write(text.data(), text.size());
}

// Copies the whole of `source` to `dest`; returns the number of bytes copied.
std::int64_t CopyAll(Stream& dest, Stream& source) {
    std::vector<std::uint8_t> buffer(kCopyChunk);
    std::int64_t copied = 0;
    while (const std::size_t n = source.Read(buffer.data(), buffer.size())) {
        dest.Write(buffer.data(), n);
        copied += static_cast<std::int64_t>(n);
    }
    return copied;
}

// The busy cursor for as long as one input file is compressed, also when that fails.
class BusyCursor {
  public:
    explicit BusyCursor(BuildFrontEnd& ui) : ui_(ui) { ui_.SetBusy(true); }
    ~BusyCursor() { ui_.SetBusy(false); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

  private:
    BuildFrontEnd& ui_;
};

class Writer {
  public:
    Writer(SetupProject& project, BuildFrontEnd& ui) : project_(project), ui_(ui) {
        compressor_.OnShowProgress = [this](std::int32_t& percent) { ui_.ShowProgress(percent); };
    }

    void Run(Stream& out);

  private:
    void SetGauge(std::int32_t percent) { ui_.ShowProgress(percent); }
    void Entry(Stream& out, const SetupEntry& entry);

    SetupProject& project_;
    BuildFrontEnd& ui_;
    TCompress compressor_;
};

void Writer::Run(Stream& out) {
    std::int64_t header_size = 0;
    {
        FileStream header(ui_.HeaderFile(), FileStream::Mode::OpenRead);
        header_size = CopyAll(out, header);
        if (header_size >= kMaxInputSize)
            throw StreamError(header.Name() + ": too large for a setup header (2 GiB or more)");
    }

    if (project_.HasQuestion) {
        project_.Question = EffectiveQuestion(project_);
        ui_.AddLogLine("Question: " + project_.Question);
        WriteText(out, project_.Question);
    }
    WriteText(out, std::string(1, kFieldEnd));
    ui_.AddLogLine(kSeparatorLine);

    for (int k = 0; k < project_.EntryCount; ++k) Entry(out, project_.Entries[k]);

    SetGauge(0);
    WriteText(out, EncodeTrailer(static_cast<std::int32_t>(header_size)));
}

void Writer::Entry(Stream& out, const SetupEntry& entry) {
    if (!FileExists(entry.InputPath)) return;  // gone since the check
    ui_.AddLogLine("Processing file: " + entry.InputPath);
    ui_.AddLogLine(" Output file name: " + entry.OutputName);

    switch (entry.RunOption) {
        case TRunOption::RunNow:
            ui_.AddLogLine(" Option: Run now");
            break;
        case TRunOption::RunAtEnd:
            ui_.AddLogLine(" Option: Run at end of installation");
            break;
        case TRunOption::RunNone:
            break;
    }
    for (int k = 0; k < kShortcutTypes; ++k) {
        const std::string& name = entry.ShortcutNames[k];
        if (!name.empty()) ui_.AddLogLine(kShortcutOptions[k] + name);
    }
    if (entry.ReplaceRule)
        ui_.AddLogLine(entry.HasPrompt.empty()
                           ? std::string(" Option: Enabling NEVER REPLACE")
                           : " Option: Enabling HAS: \"" + entry.HasPrompt + "\"");
    std::string record = EncodeRecord({entry.OutputName, entry.RunOption, entry.ShortcutNames,
                                       entry.ReplaceRule, entry.HasPrompt});
    const std::int64_t length_at = out.Position() + static_cast<std::int64_t>(record.size());
    // The block length: a placeholder until the block is written.
    AppendInt32(record, static_cast<std::int32_t>(length_at));
    WriteText(out, record);

    std::optional<BusyCursor> busy(std::in_place, ui_);
    std::optional<FileStream> input(std::in_place, entry.InputPath, FileStream::Mode::OpenRead);
    SetGauge(0);
    const std::int64_t block_start = out.Position();
    // The block length is patched whether or not the compression completes, so that the record
    // describes what was written.
    auto patch_length = [&] {
        input.reset();
        const std::int64_t end = out.Position();
        const std::int64_t length = end - block_start;
        std::string field;
        AppendInt32(field, static_cast<std::int32_t>(length));
        out.Seek(length_at);
        WriteText(out, field);
        out.Seek(end);
        ui_.AddLogLine("Size: " + std::to_string(length));
    };
    try {
        compressor_.CompressStream(out, *input, kMethodLH5);
    } catch (...) {
        try {
            patch_length();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    patch_length();
    busy.reset();
    ui_.AddLogLine(kSeparatorLine);
}

}  // namespace

std::string EffectiveQuestion(const SetupProject& Project) {
    if (!Project.HasQuestion) return {};
    if (!Project.Question.empty()) return Project.Question;
    return LowerAscii(FileNamePart(Project.SetupFileName));
}

WriteOutcome WriteSetupFile(SetupProject& Project, BuildFrontEnd& ui, const WriteHooks& hooks) {
    ui.AddLogLine("Creating setup file: " + Project.SetupFileName);
    auto unable = [&ui](const std::string& reason) {
        ui.AddLogLine(kUnable);
        ui.SetLogColours(LogColours::Failure);
        ui.UnableReason(reason);
        return WriteOutcome::Unable;
    };
    std::error_code ec;
    if (Project.SetupFileName.empty()) return unable("no EXE line names it");
    if (std::filesystem::is_directory(PathFromUtf8(Project.SetupFileName, ec), ec))
        return unable(Project.SetupFileName + ": is a folder");

    std::optional<OutputFile> file;
    try {
        file.emplace(Project.SetupFileName, OutputFile::Kind::Program);
    } catch (const StreamError& e) {
        return unable(e.what());
    }
    std::unique_ptr<Stream> wrapped;
    if (hooks.wrap_output) wrapped = hooks.wrap_output(*file);
    Writer(Project, ui).Run(wrapped ? *wrapped : *file);
    wrapped.reset();
    file->Finish();
    try {
        file->Commit();
    } catch (const StreamError& e) {
        return unable(e.what());
    }
    ui.AddLogLine("Done");
    return WriteOutcome::Written;
}

BuildOutcome RunBuild(BuildFrontEnd& ui, const WriteHooks& hooks) {
    SetupProject project = CheckScript(ui);
    if (project.Stopped) return BuildOutcome::Stopped;
    if (!project.Accepted) return BuildOutcome::Refused;
    return WriteSetupFile(project, ui, hooks) == WriteOutcome::Written ? BuildOutcome::Written
                                                                       : BuildOutcome::Unable;
}

}  // namespace pondrel
