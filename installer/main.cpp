// The installer stub: a setup file is this program followed by its data. It finds its own file,
// reads the data after the stub, and installs (or lists, checks, extracts) it.
//
// The options are parsed by installer/options.h (shared with the Windows stub), and the terminal
// is reached through stdio and read(), so that the statically linked stub stays small. Every
// failure is one line on stderr, prefixed with the program's name, and an exit status of
// installer/status.h.

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/resource.h>
#endif

#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/interrupt.h"
#include "builder/listing.h"
#include "builder/program_file.h"
#include "builder/setup_file.h"
#include "compress/stream.h"
#include "installer/install.h"
#include "installer/options.h"
#include "installer/uninstall.h"

namespace pondrel::installer {
namespace {

namespace fs = std::filesystem;

constexpr const char kHelp[] =
    "Usage: %s [--yes] [--root DIR] [--quiet]\n"
    "       %s --uninstall [--yes] [--root DIR] [--quiet]\n"
    "       %s --list | --check | --extract DIR\n"
    "Installs the files this setup carries.\n"
    "\n"
    "  --yes          answer the setup's question with yes (needed without a terminal)\n"
    "  --root DIR     install every file, shortcuts included, below DIR\n"
    "  --uninstall    remove the files, shortcuts and empty folders an install made, after\n"
    "                 asking; a file changed since stays\n"
    "  --list         list the entries: kind, block and original size, name, options\n"
    "  --check        decode every block and verify sizes, checksums and digests\n"
    "  --extract DIR  write every file below DIR; nothing is run, no shortcut made\n"
    "  --quiet        no progress lines\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 installed (or removed), 1 declined or refused, 2 bad command line, 3 damaged\n"
    "or unreadable setup file, 4 failed while writing (or removing).\n";

// Every line the stub prints passes here, through the one sanitiser: a setup file's texts are
// in many of them.
void WriteLine(std::FILE* to, const std::string& line) {
    std::string out = line;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    out = PrintableText(out) + '\n';
    std::fflush(stdout);
    std::fwrite(out.data(), 1, out.size(), to);
    std::fflush(to);
}

class Terminal final : public Console {
  public:
    Terminal(std::string program, bool quiet) : program_(std::move(program)), quiet_(quiet) {}

    bool CanAsk() override { return ::isatty(STDIN_FILENO) != 0; }

    bool Ask(const std::string& question) override {
        std::fflush(stdout);
        std::fprintf(stderr, "%s [y/N] ", question.c_str());
        std::fflush(stderr);
        std::string answer;
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
            if (answer.size() < 256) answer += c;
        const std::size_t first = answer.find_first_not_of(" \t");
        return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
    }

    void Progress(const std::string& line) override {
        if (!quiet_) WriteLine(stdout, line);
    }

    void Notice(const std::string& line) override { WriteLine(stderr, program_ + ": " + line); }

  private:
    std::string program_;
    bool quiet_;
};

int Run(int argc, char** argv) {
    const fs::path self = ProgramFile();
    const std::string program = self.empty() ? std::string("setup") : self.filename().string();
    Options o;
    if (const auto error =
            ParseOptions(std::vector<std::string>(argv + 1, argv + argc), Spelling::Posix, o)) {
        WriteLine(stderr, program + ": " + *error + " (try --help)");
        return kUsage;
    }
    if (o.help) {
        std::printf(kHelp, program.c_str(), program.c_str(), program.c_str());
        return kInstalled;
    }
    if (o.version) {
        std::printf("%s (Pondrel installer) %s\n", program.c_str(), PONDREL_VERSION);
        return kInstalled;
    }
    Terminal console(program, o.quiet);
    // The setup data is in the stub's own file: not finding or reading it is a setup file that
    // cannot be read, as a damaged one is.
    if (self.empty()) {
        console.Notice("cannot find its own program file");
        return kDamaged;
    }
    try {
        FileStream file(self.string(), FileStream::Mode::OpenRead);
        Places places = Places::FromEnvironment();
        if (o.root) {
            fs::path root = fs::absolute(*o.root).lexically_normal();
            if (root.filename().empty()) root = root.parent_path();
            places.root = root;
        }
        Plan plan = o.extract     ? ReadExtractPlan(file, *o.extract)
                    : o.uninstall ? ReadUninstallPlan(file, places)
                                  : ReadPlan(file, places);
        if (o.list) {
            for (const std::string& line : ListLines(plan)) WriteLine(stdout, line);
            return kInstalled;
        }
        if (o.check) {
            WriteLine(stdout, CheckLine(self.string(), file, plan));
            return kInstalled;
        }
        if (o.extract) {
            Extract(file, plan, console);
            return kInstalled;
        }
        if (o.uninstall) return Uninstall(file, plan, places, console, o.yes, program);
        return Install(file, std::move(plan), places, console, o.yes);
    } catch (const Error& e) {
        if (e.Kind() == ErrorKind::NoSetupData)
            console.Notice(self.string() +
                           ": no setup data at the end of the file (the installer stub alone, or "
                           "a setup file cut short)");
        else
            console.Notice(e.what());
        if (e.Kind() == ErrorKind::InputOutput && e.File() == self.string()) return kDamaged;
        return StatusOf(e.Kind());
    } catch (const std::bad_alloc&) {
        console.Notice(self.string() + ": out of memory");
        return kFailed;
    } catch (const std::exception& e) {
        console.Notice(e.what());
        return StatusOf(e);
    }
}

}  // namespace
}  // namespace pondrel::installer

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
    return pondrel::installer::Run(argc, argv);
}
