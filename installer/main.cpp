// The installer stub: a setup file is this program followed by its data. It finds its own file,
// reads the data after the stub, and installs (or lists, checks, extracts) it.
//
// The options are parsed here by hand, and the terminal is reached through stdio and read(), so
// that the statically linked stub stays small. Every failure is one line on stderr, prefixed with
// the program's name, and an exit status of installer/install.h.

#include <unistd.h>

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

namespace pondrel::installer {
namespace {

namespace fs = std::filesystem;

constexpr const char kHelp[] =
    "Usage: %s [--yes] [--root DIR] [--quiet]\n"
    "       %s --list | --check | --extract DIR\n"
    "Installs the files this setup carries.\n"
    "\n"
    "  --yes          answer the setup's question with yes (needed without a terminal)\n"
    "  --root DIR     install every file, shortcuts included, below DIR\n"
    "  --list         list the entries: kind, block and original size, name, options\n"
    "  --check        decode every block and verify sizes, checksums and digests\n"
    "  --extract DIR  write every file below DIR; nothing is run, no shortcut made\n"
    "  --quiet        no progress lines\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 installed, 1 declined or refused, 2 bad command line, 3 damaged or unreadable\n"
    "setup file, 4 failed while writing.\n";

struct Options {
    bool yes = false;
    bool quiet = false;
    bool list = false;
    bool check = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> root;
    std::optional<std::string> extract;
};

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

// Parses the command line; an error is returned as its message.
std::optional<std::string> Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string> value;
        if (const std::size_t eq = arg.find('='); arg.substr(0, 2) == "--" && eq != arg.npos) {
            value = std::string(arg.substr(eq + 1));
            arg = arg.substr(0, eq);
        }
        auto take_value = [&](std::optional<std::string>& into) -> std::optional<std::string> {
            if (into) return std::string(arg) + " given twice";
            if (!value) {
                if (i + 1 >= argc) return std::string(arg) + " needs a folder";
                value = argv[++i];
            }
            if (value->empty()) return std::string(arg) + " needs a folder";
            into = *value;
            return std::nullopt;
        };
        bool* flag = nullptr;
        if (arg == "--yes" || arg == "-y")
            flag = &o.yes;
        else if (arg == "--quiet" || arg == "-q")
            flag = &o.quiet;
        else if (arg == "--list")
            flag = &o.list;
        else if (arg == "--check")
            flag = &o.check;
        else if (arg == "--help" || arg == "-h")
            flag = &o.help;
        else if (arg == "--version")
            flag = &o.version;
        if (flag != nullptr) {
            if (value) return std::string(arg) + " takes no value";
            *flag = true;
        } else if (arg == "--root") {
            if (auto error = take_value(o.root)) return error;
        } else if (arg == "--extract") {
            if (auto error = take_value(o.extract)) return error;
        } else if (!arg.empty() && arg.front() == '-') {
            return "unknown option " + std::string(arg);
        } else {
            return "unexpected argument \"" + std::string(arg) + "\"";
        }
    }
    if (int(o.list) + int(o.check) + int(o.extract.has_value()) > 1)
        return "--list, --check and --extract exclude each other";
    if (o.root && o.extract) return "--root and --extract exclude each other";
    return std::nullopt;
}

int Run(int argc, char** argv) {
    const fs::path self = ProgramFile();
    const std::string program = self.empty() ? std::string("setup") : self.filename().string();
    Options o;
    if (const auto error = Parse(argc, argv, o)) {
        WriteLine(stderr, program + ": " + *error + " (try --help)");
        return kUsage;
    }
    if (o.help) {
        std::printf(kHelp, program.c_str(), program.c_str());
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
        Plan plan = o.extract ? ReadExtractPlan(file, *o.extract) : ReadPlan(file, places);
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
    pondrel::RemoveMarkedOnInterrupt();
    return pondrel::installer::Run(argc, argv);
}
