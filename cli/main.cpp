// pondrelc: the command-line front end of Pondrel.
//
// Each subcommand is one Add* function that declares its arguments and returns how to run it;
// main() parses the command line and runs the one that was chosen. A subcommand's work throws on
// failure; RunReported turns that into one line on stderr and the exit status. On Windows the
// arguments are read as UTF-16 (wmain) and passed on as UTF-8, the form every file name takes here.

#include <CLI/CLI.hpp>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/resource.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "builder/interrupt.h"
#include "builder/output_file.h"
#include "compress/compress.h"
#include "compress/expand.h"
#include "compress/stream.h"
#include "compress/utf8_path.h"

#include "commands.h"
#include "progress.h"
#include "report.h"

namespace pondrel::cli {
namespace {

struct InOut {
    std::string in;
    std::string out;
};

std::string BaseName(const std::string& path) {
    std::error_code ec;
    return Utf8FromPath(PathFromUtf8(path, ec).filename());
}

void AddInOut(CLI::App& sub, InOut& files, const std::string& in_help,
              const std::string& out_help) {
    sub.add_option("IN", files.in, in_help)->required();
    sub.add_option("OUT", files.out, out_help)->required();
}

// compress IN OUT: IN as one block, byte for byte what a setup file holds for it.
void Compress(const InOut& files) {
    FileStream source(files.in, FileStream::Mode::OpenRead);
    OutputFile dest(files.out);
    ProgressBar bar("compress " + BaseName(files.in));
    TCompress compressor;
    compressor.OnShowProgress = [&bar](std::int32_t& percent) { bar.Show(percent); };
    compressor.CompressStream(dest, source, kMethodLH5);
    bar.Finish();
    source.Close();  // Windows renames nothing over an open file, and OUT may be IN
    dest.Commit();
}

Subcommand AddCompress(CLI::App& app) {
    auto files = std::make_shared<InOut>();
    auto* sub =
        app.add_subcommand("compress", "Write IN as one block, exactly as a setup file holds it");
    AddInOut(*sub, *files, "File to compress", "Block to write (replaced only when complete)");
    return {sub, [files] { return RunReported(files->in, [&] { Compress(*files); }); }};
}

// expand IN OUT: the whole of IN is one block; OUT gets the original bytes.
void Expand(const InOut& files) {
    FileStream source(files.in, FileStream::Mode::OpenRead);
    const std::int64_t length = source.Size();
    OutputFile dest(files.out);
    ProgressBar bar("expand " + BaseName(files.in));
    try {
        ExpandBlock(dest, source, length,
                    [&bar](std::int64_t done, std::int64_t total) { bar.ShowPart(done, total); });
    } catch (const EBadBlock& e) {
        // The block is the whole file: its faults are the file's, at the same offsets.
        throw Error(e.Kind(), files.in, e.Fault(), e.Offset(), files.in + ": " + e.what());
    }
    bar.Finish();
    source.Close();  // Windows renames nothing over an open file, and OUT may be IN
    dest.Commit();
}

Subcommand AddExpand(CLI::App& app) {
    auto files = std::make_shared<InOut>();
    auto* sub = app.add_subcommand("expand", "Turn one block back into the original bytes");
    AddInOut(*sub, *files, "Block to expand (the whole file)",
             "File to write (replaced only when complete)");
    return {sub, [files] { return RunReported(files->in, [&] { Expand(*files); }); }};
}

// CLI11 checks for missing arguments before it looks at unknown ones, so "pondrelc frob" would be
// told that a subcommand is required; an argument nobody took is the more useful fault to name.
std::string UsageFault(const CLI::App& app, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        const CLI::App* scope = &app;
        for (const CLI::App* sub : app.get_subcommands())
            if (sub->parsed()) scope = sub;
        std::vector<std::string> extra = scope->remaining();
        std::erase(extra, "--");
        if (!extra.empty()) {
            if (scope == &app && extra.front().rfind('-', 0) != 0)
                return "unknown subcommand: " + extra.front();
            return "unknown argument: " + extra.front();
        }
    }
    return e.what();
}

int Main(int argc, char** argv) {
    CLI::App app("Pondrel's command-line builder: build setup files, list, check and extract them.",
                 "pondrelc");
    app.set_version_flag("--version", std::string("pondrelc ") + PONDREL_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done, 1 script refused or build stopped, setup file or block damaged, 2 "
        "bad command line, 3 failed while reading or writing a file.");

    const std::vector<Subcommand> subcommands = {AddBuild(app),   AddList(app),     AddCheck(app),
                                                 AddExtract(app), AddCompress(app), AddExpand(app)};

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here too, with status 0 and their text on stdout.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        PrintFailure(UsageFault(app, e) + " (see pondrelc --help)");
        return kExitUsage;
    }
    for (const Subcommand& sub : subcommands)
        if (sub.app->parsed()) return sub.run();
    PrintFailure("no subcommand given (see pondrelc --help)");
    return kExitUsage;
}

}  // namespace
}  // namespace pondrel::cli

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
    pondrel::RemoveMarkedOnInterrupt();
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int wide = static_cast<int>(std::wcslen(wargv[i]));
        const int n =
            ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], wide, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(n), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], wide, arg.data(), n, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return pondrel::cli::Main(argc, argv.data());
}
#else
int main(int argc, char** argv) {
#ifdef __GLIBC__
    // A thread's first allocation reserves a heap of its own, 64 MiB of address space each, which
    // a limit on address space (ulimit -v) may not have: under any such limit the workers share
    // the main heap (they allocate little: a file's name and mark, its stream, a decoder), and
    // elsewhere each keeps its own, which spares them waiting on one heap's lock.
    struct rlimit space {};
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY)
        ::mallopt(M_ARENA_MAX, 1);
#endif
    pondrel::RemoveMarkedOnInterrupt();
    return pondrel::cli::Main(argc, argv);
}
#endif
