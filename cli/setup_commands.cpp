// pondrelc build, list, check and extract: the builder and the setup file reader behind a console.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "builder/extract_plan.h"
#include "builder/listing.h"
#include "builder/ordered_work.h"
#include "builder/output_file.h"
#include "builder/program_file.h"
#include "builder/script.h"
#include "builder/setup_file.h"
#include "builder/writer.h"
#include "compress/file_path.h"
#include "compress/stream.h"

#include "commands.h"
#include "progress.h"
#include "report.h"

namespace pondrel::cli {
namespace {

std::string ReadWholeFile(const std::string& path) {
    FileStream file(path, FileStream::Mode::OpenRead);
    std::string text;
    char buffer[8192];
    while (const std::size_t n = file.Read(buffer, sizeof buffer)) text.append(buffer, n);
    return text;
}

void PrintLine(const std::string& line) {
    std::string out = line + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// --- build --------------------------------------------------------------------------------------

// The build log goes to stdout, one line per step; the replace question to the terminal. On a
// terminal every line shows at once; elsewhere (a file, a pipe) the lines go out in batches, at
// least every kLogFlush and before anything on stderr (PrintFailure flushes stdout first), so
// that a build of many small files does not spend a system call on every line.
class ConsoleBuild final : public BuildFrontEnd {
  public:
    ConsoleBuild(std::vector<std::string> lines, std::string header, bool confirm, unsigned workers)
        : lines_(std::move(lines)),
          header_(std::move(header)),
          confirm_(confirm),
          workers_(workers) {}
    ~ConsoleBuild() override { std::fflush(stdout); }
    ConsoleBuild(const ConsoleBuild&) = delete;
    ConsoleBuild& operator=(const ConsoleBuild&) = delete;

    std::vector<std::string> ScriptLines() override { return lines_; }
    void ClearLog() override {}
    void AddLogLine(const std::string& line) override {
        bar_.Clear();
        const std::string out = line + '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
        const auto now = std::chrono::steady_clock::now();
        if (live_ || now - flushed_ >= kLogFlush) {
            std::fflush(stdout);
            flushed_ = now;
        }
    }
    void SetLogColours(LogColours) override {}
    bool ConfirmReplace() const override { return confirm_; }
    bool AskReplaceSetupFile(const std::string& path, const std::string& message) override {
        if (!IsTerminal(StandardStream::In)) {
            PrintFailure(path + ": not replaced: there is no terminal to ask on");
            reported_ = true;
            return false;
        }
        return AskReplace(message);
    }
    bool AskReplace(const std::string& message) override {
        std::fflush(stdout);
        bar_.Clear();
        std::fprintf(stderr, "%s [y/N] ", message.c_str());
        std::fflush(stderr);
        std::string answer;
        if (!std::getline(std::cin, answer)) return false;
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    }
    // The header named on the command line, else the stub for the setup file's name.
    std::string HeaderFile(const std::string& setup_file) const override {
        return !header_.empty() ? header_ : FindStub(ProgramFolder(), StubNameFor(setup_file));
    }
    void UnableReason(const std::string& reason) override { unable_reason_ = reason; }
    // Why the setup file could not be created, as the builder said.
    const std::string& Unable() const { return unable_reason_; }
    // True once the reason why the build stopped is on stderr.
    bool Reported() const { return reported_; }
    void ShowProgress(std::int32_t percent) override {
        // Nothing to show before the first bytes of a file are read.
        if (percent > 0) bar_.Show(percent);
    }
    unsigned BuildWorkers() const override { return workers_; }

  private:
    std::vector<std::string> lines_;
    std::string header_;
    bool confirm_;
    unsigned workers_;
    static constexpr std::chrono::milliseconds kLogFlush{50};
    bool live_ = IsTerminal(StandardStream::Out);
    std::chrono::steady_clock::time_point flushed_ = std::chrono::steady_clock::now();
    bool reported_ = false;
    std::string unable_reason_;
    ProgressBar bar_{"compressing"};
};

struct BuildArgs {
    std::string project;
    std::string header;
    bool confirm_replace = false;
    unsigned jobs = DefaultBuildWorkers();
};

int Build(const BuildArgs& args) {
    int status = kExitDone;
    const int reported = RunReported(args.project, [&] {
        ConsoleBuild ui(SplitScriptLines(ReadWholeFile(args.project)), args.header,
                        args.confirm_replace, args.jobs);
        switch (RunBuild(ui)) {
            case BuildOutcome::Written:
                break;
            case BuildOutcome::Refused:
                PrintFailure(args.project + ": script refused (see the build log)");
                status = kExitRefused;
                break;
            case BuildOutcome::Stopped:
                if (!ui.Reported()) PrintFailure(args.project + ": build stopped, nothing written");
                status = kExitRefused;
                break;
            case BuildOutcome::Unable:
                PrintFailure(args.project + ": unable to create the setup file" +
                             (ui.Unable().empty() ? "" : ": " + ui.Unable()));
                status = kExitFile;
                break;
        }
    });
    return reported != kExitDone ? reported : status;
}

Subcommand MakeBuild(CLI::App& app) {
    auto args = std::make_shared<BuildArgs>();
    auto* sub = app.add_subcommand(
        "build", "Check a project script and write its setup file, as \"Create Setup File\" does");
    sub->add_option("PROJECT", args->project, "Project script (a .prj file)")->required();
    sub->add_option("--header", args->header,
                    "Setup header file to put at the head (default: for a setup file name "
                    "ending in .exe Pondrel-windows.hdr, else Pondrel.hdr; beside pondrelc, "
                    "else in the installed stub folder)");
    sub->add_flag("--confirm-replace", args->confirm_replace,
                  "Ask on the terminal before replacing an existing setup file");
    sub->add_option("-j,--jobs", args->jobs,
                    "Threads that compress the files (default: the hardware threads this process "
                    "may run on, "
                    "here " +
                        std::to_string(args->jobs) +
                        "); the setup file is the same for every count, with 1 the bar follows "
                        "each file, with more the share of all input bytes")
        ->check(CLI::Range(1u, 1024u));
    sub->footer(
        "Exit status: 0 written, 1 refused or stopped, 2 bad command line, 3 failed while "
        "writing.");
    return {sub, [args] { return Build(*args); }};
}

// --- list, check, extract -----------------------------------------------------------------------

struct ListArgs {
    std::string setup;
    bool digests = false;
};

void List(const ListArgs& args) {
    FileStream file(args.setup, FileStream::Mode::OpenRead);
    const SetupFileContents contents = ReadSetupFile(file);
    for (const std::string& line : ListingLines(contents)) PrintLine(line);
    if (args.digests)
        for (const std::string& line : DigestLines(contents)) PrintLine(line);
}

struct CheckArgs {
    std::string setup;
    std::size_t jobs = 0;
};

void Check(const CheckArgs& args) {
    const std::string& path = args.setup;
    FileStream file(path, FileStream::Mode::OpenRead);
    const SetupFileContents contents = ReadSetupFile(file);
    const std::vector<SetupFileEntry>& entries = contents.Entries;
    ProgressBar bar("checking");
    OrderedWork work;
    work.count = entries.size();
    work.threads = WorkerCount(args.jobs, entries.size());
    std::vector<std::unique_ptr<FileStream>> sources;  // one per worker
    for (std::size_t w = 1; w < work.threads; ++w)
        sources.push_back(std::make_unique<FileStream>(path, FileStream::Mode::OpenRead));
    work.job = [&](std::size_t worker, std::size_t i) {
        Stream& source = worker == 0 ? file : *sources[worker - 1];
        // The decoder first, so that a coded block's fault is told in the decoder's words; the
        // digest finds what the sums miss, stored blocks above all.
        VerifyEntry(source, entries[i]);
        VerifyDigest(source, entries[i]);
    };
    work.done = [&](std::size_t i) {
        bar.ShowPart(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(entries.size()));
    };
    RunOrdered(work);
    bar.Clear();
    PrintLine(path + ": " + std::to_string(entries.size()) +
              (entries.size() == 1 ? " entry" : " entries") + ", every block sound" +
              CheckedBy(contents));
}

struct ExtractArgs {
    std::string setup;
    std::string folder;
    std::size_t jobs = 0;
};

// Every entry is decoded into a temporary file first; only when all of them hold are they renamed
// into place, and a rename that fails puts every earlier one back: a damaged setup file or a
// file that cannot be replaced leaves the folder as it was.
void Extract(const ExtractArgs& args) {
    FileStream file(args.setup, FileStream::Mode::OpenRead);
    const SetupFileContents contents = ReadSetupFile(file);
    const ExtractPlan plan = PlanExtraction(contents.Entries, args.folder);
    if (plan.refusal != Refusal::None)
        throw Error(ErrorKind::Refused, args.setup,
                    RefusalText(plan, contents.Entries) + "; nothing extracted",
                    contents.Entries[plan.refused_entry].RecordOffset);
    // A folder that cannot be made below a file is a failure to write here (status 3).
    std::string missing;
    if (!IsFolder(ExistingAncestor(plan.top, missing)))
        throw StreamError(args.folder, "not a folder");
    PlanFolders folders(plan.top);
    ProgressBar bar("extracting");
    auto outputs = WriteTemporaries(
        file, contents.Entries, plan, folders, {}, args.jobs, [&](std::size_t done) {
            bar.ShowPart(static_cast<std::int64_t>(done),
                         static_cast<std::int64_t>(contents.Entries.size()));
        });
    bar.Clear();
    // Windows renames nothing over a file that is still open: the setup file may be among them.
    file.Close();
    // All or nothing: a failed rename puts every old file back.
    PutInPlace(outputs, folders, args.jobs);
}

// -j N: the threads that decode the blocks.
void AddJobs(CLI::App* sub, std::size_t& jobs) {
    sub->add_option("-j,--jobs", jobs,
                    "Threads that decode blocks (default 0: the CPUs this process may run on)");
}

}  // namespace

Subcommand AddBuild(CLI::App& app) {
    return MakeBuild(app);
}

Subcommand AddList(CLI::App& app) {
    auto args = std::make_shared<ListArgs>();
    auto* sub = app.add_subcommand("list",
                                   "List the entries of a setup file: kind, block and original "
                                   "size, output name and options");
    sub->add_option("SETUPFILE", args->setup, "Setup file")->required();
    sub->add_flag("--digests", args->digests,
                  "Then the digest table: the SHA-256 of the records and of every block");
    return {sub, [args] { return RunReported(args->setup, [&] { List(*args); }); }};
}

Subcommand AddCheck(CLI::App& app) {
    auto args = std::make_shared<CheckArgs>();
    auto* sub = app.add_subcommand(
        "check", "Decode every block of a setup file and verify sizes, checksums and digests");
    sub->add_option("SETUPFILE", args->setup, "Setup file")->required();
    AddJobs(sub, args->jobs);
    return {sub, [args] { return RunReported(args->setup, [&] { Check(*args); }); }};
}

Subcommand AddExtract(CLI::App& app) {
    auto args = std::make_shared<ExtractArgs>();
    auto* sub = app.add_subcommand("extract", "Write every entry of a setup file below DIR");
    sub->add_option("SETUPFILE", args->setup, "Setup file")->required();
    sub->add_option("DIR", args->folder, "Folder to write into (created when missing)")->required();
    AddJobs(sub, args->jobs);
    return {sub, [args] { return RunReported(args->setup, [&] { Extract(*args); }); }};
}

}  // namespace pondrel::cli
