// The gap before the data: the digest table is reserved, zero, right after the installer, and
// filled once every block is written (its size is known up front: one slot per entry of the
// project; an entry whose input vanished leaves its slot zero). The padding that a PE installer
// needs depends on the length of everything after it, known only at the end; rather than holding
// the data or writing it twice, the data is written right after the table, and at the end the
// bytes from the table on are moved up by the padding (0 to 7 bytes), from the end backwards in
// pieces of 64 KB, and the zeros put in front of them. Only setup files with a PE installer pay
// for the move, once, in bounded memory; the log lines are those of any build.

#include "builder/writer.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "block_pipeline.h"
#include "builder/output_file.h"
#include "builder/pe_file.h"
#include "builder/setup_format.h"
#include "builder/sha256.h"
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

// The digest of `length` bytes of `stream` from `at`, read back after they were written.
Sha256Digest DigestOf(Stream& stream, std::int64_t at, std::int64_t length) {
    std::vector<std::uint8_t> buffer(kCopyChunk);
    Sha256 sha;
    stream.Seek(at);
    while (length > 0) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer.size())));
        if (ReadFully(stream, buffer.data(), want) != want)
            throw StreamError(stream.Name(), "a written block cannot be read back");
        sha.Update(buffer.data(), want);
        length -= static_cast<std::int64_t>(want);
    }
    return sha.Finish();
}

// Moves the bytes [from, end) of `stream` up by `by` bytes and writes zeros in the gap.
void MoveUp(Stream& stream, std::int64_t from, std::int64_t end, std::int64_t by) {
    std::vector<std::uint8_t> buffer(kCopyChunk);
    for (std::int64_t stop = end; stop > from;) {
        const std::int64_t start = std::max(from, stop - static_cast<std::int64_t>(kCopyChunk));
        const auto n = static_cast<std::size_t>(stop - start);
        stream.Seek(start);
        if (ReadFully(stream, buffer.data(), n) != n)
            throw StreamError(stream.Name(), "the data cannot be read back");
        stream.Seek(start + by);
        stream.Write(buffer.data(), n);
        stop = start;
    }
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(by), 0);
    stream.Seek(from);
    stream.Write(zeros.data(), zeros.size());
    stream.Seek(end + by);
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
    Writer(SetupProject& project, BuildFrontEnd& ui, const WriteHooks& hooks)
        : project_(project), ui_(ui), pipeline_(project, ui, compressor_, hooks) {
        compressor_.OnShowProgress = [this](std::int32_t& percent) { ui_.ShowProgress(percent); };
    }

    void Run(Stream& out);

  private:
    void SetGauge(std::int32_t percent) { ui_.ShowProgress(percent); }
    void Entry(Stream& out, const SetupEntry& entry);
    // The record of `fields` (its block length a placeholder), the block compressed here from
    // the input opened after it under the busy cursor, then the length, its "Size: " line logged
    // also when the block fails.
    void Sequential(Stream& out, const SetupEntry& entry, const std::string& fields);
    // The record and block of an entry whose block a worker made.
    void Ready(Stream& out, const SetupEntry& entry, const std::string& fields);
    // Counts a written entry into the records' and blocks' digests; logs the separator.
    void Recorded(const std::string& fields, std::int64_t length, const Sha256Digest& digest);

    SetupProject& project_;
    BuildFrontEnd& ui_;
    TCompress compressor_;
    Sha256 records_;                     // of the record bytes, as the table holds it
    std::vector<Sha256Digest> digests_;  // of each written block
    BlockPipeline pipeline_;             // after the component it uses
};

void Writer::Run(Stream& out) {
    std::int64_t header_size = 0;
    bool pe = false;
    const std::string header_file = ui_.HeaderFile(project_.SetupFileName);
    {
        // The header is read once, front to back (it may be a pipe); its kind is told from the
        // copy in the setup file.
        FileStream header(header_file, FileStream::Mode::OpenRead);
        header_size = CopyAll(out, header);
        if (header_size >= kMaxInputSize)
            throw StreamError(header.Name() + ": too large for a setup header (2 GiB or more)");
    }
    pe = IsPeProgram(out);
    out.Seek(header_size);

    // The digest table, zero until the end, and its footer.
    const std::int64_t slots = std::max(project_.EntryCount, 0);
    const std::int64_t table_length = kDigestTableHead + slots * kDigestSlotSize;
    const std::int64_t data_start = header_size + table_length + kDigestFooterSize;
    if (data_start + kPeFileAlignment > kMaxInputSize)
        throw StreamError(header_file + ": too large for a setup header (2 GiB or more)");
    WriteText(out, std::string(static_cast<std::size_t>(table_length), '\0'));
    WriteText(out, EncodeDigestFooter(static_cast<std::int32_t>(table_length)));

    std::string question;
    if (project_.HasQuestion) {
        project_.Question = EffectiveQuestion(project_);
        ui_.AddLogLine("Question: " + project_.Question);
        question = project_.Question;
    }
    question += kFieldEnd;
    WriteText(out, question);
    records_.Update(question.data(), question.size());
    ui_.AddLogLine(kSeparatorLine);

    for (int k = 0; k < project_.EntryCount; ++k) Entry(out, project_.Entries[k]);

    SetGauge(0);
    std::string table;
    AppendInt32(table, static_cast<std::int32_t>(digests_.size()));
    const Sha256Digest records = records_.Finish();
    table.append(records.begin(), records.end());
    for (const Sha256Digest& digest : digests_) table.append(digest.begin(), digest.end());
    const std::int64_t end = out.Position();
    out.Seek(header_size);
    WriteText(out, table);

    std::int64_t padding = 0;
    if (pe)
        padding = (kPeFileAlignment - (end + kTrailerSize) % kPeFileAlignment) % kPeFileAlignment;
    if (padding != 0)
        MoveUp(out, header_size, end, padding);
    else
        out.Seek(end);
    WriteText(out, EncodeTrailer(static_cast<std::int32_t>(data_start + padding)));
}

void Writer::Entry(Stream& out, const SetupEntry& entry) {
    const BlockPipeline::Turn turn = pipeline_.Take(entry);
    if (turn == BlockPipeline::Turn::Gone) return;  // gone since the check, as a worker saw
    if (turn == BlockPipeline::Turn::Sequential && !FileExists(entry.InputPath)) return;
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
    const std::string fields = EncodeRecord({entry.OutputName, entry.RunOption, entry.ShortcutNames,
                                             entry.ReplaceRule, entry.HasPrompt});
    if (turn == BlockPipeline::Turn::Ready) {
        Ready(out, entry, fields);
        return;
    }
    Sequential(out, entry, fields);
}

void Writer::Sequential(Stream& out, const SetupEntry& entry, const std::string& fields) {
    std::string record = fields;
    const std::int64_t length_at = out.Position() + static_cast<std::int64_t>(record.size());
    // The block length: a placeholder until the block is written.
    AppendInt32(record, static_cast<std::int32_t>(length_at));
    WriteText(out, record);

    std::optional<BusyCursor> busy(std::in_place, ui_);
    std::optional<FileStream> input(std::in_place, entry.InputPath, FileStream::Mode::OpenRead);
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
        pipeline_.WriteBlock(out, *input);  // the gauge to 0 and the block
    } catch (...) {
        try {
            patch_length();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    patch_length();
    const std::int64_t length = out.Position() - block_start;
    const Sha256Digest digest = DigestOf(out, block_start, length);
    out.Seek(block_start + length);
    busy.reset();
    Recorded(fields, length, digest);
}

void Writer::Ready(Stream& out, const SetupEntry& entry, const std::string& fields) {
    struct Release {
        BlockPipeline& pipeline;
        const SetupEntry& entry;
        ~Release() { pipeline.Release(entry); }
    } release{pipeline_, entry};
    // The record with its length and the block, written at once: the bytes of the sequential
    // build, in far fewer writes.
    const std::int64_t record_at = out.Position();
    const std::int64_t length = pipeline_.ReadyLength(entry);
    std::string record = fields;
    AppendInt32(record, static_cast<std::int32_t>(length));
    Sha256Digest digest{};
    std::exception_ptr failure;
    try {
        digest = pipeline_.WriteReady(entry, record, out);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        { const BusyCursor busy(ui_); }
        ui_.AddLogLine("Size: " + std::to_string(length));
        Recorded(fields, length, digest);
        return;
    }
    // A failed write ends the build as the sequential build's writes would have on the same
    // disk: they fail in the record when the joined write got no further than it, else in the
    // block at the same byte, and then the block length is patched (and its size logged) as
    // there. The failure reported is this one.
    std::int64_t reached = out.Position();
    const std::int64_t block_start = record_at + static_cast<std::int64_t>(record.size());
    if (reached == record_at) {
        // Nothing told written (a file's own position stays where a failed write began): the
        // record alone again, as the sequential build writes it, tells whether that build would
        // have failed in the record or in the block.
        try {
            out.Seek(record_at);
            std::string placeholder = fields;
            AppendInt32(placeholder, static_cast<std::int32_t>(
                                         record_at + static_cast<std::int64_t>(fields.size())));
            WriteText(out, placeholder);
        } catch (...) {
            std::rethrow_exception(failure);
        }
        reached = block_start;
    }
    if (reached < block_start) std::rethrow_exception(failure);
    const BusyCursor busy(ui_);
    try {
        std::string field;
        AppendInt32(field, static_cast<std::int32_t>(reached - block_start));
        out.Seek(block_start - static_cast<std::int64_t>(field.size()));
        WriteText(out, field);
        out.Seek(reached);
        ui_.AddLogLine("Size: " + std::to_string(reached - block_start));
    } catch (...) {
        // The first failure is the one to report.
    }
    std::rethrow_exception(failure);
}

void Writer::Recorded(const std::string& fields, std::int64_t length, const Sha256Digest& digest) {
    std::string length_field;
    AppendInt32(length_field, static_cast<std::int32_t>(length));
    records_.Update(fields.data(), fields.size());
    records_.Update(length_field.data(), length_field.size());
    digests_.push_back(digest);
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
    Writer(Project, ui, hooks).Run(wrapped ? *wrapped : *file);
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
