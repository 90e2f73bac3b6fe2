// The Windows installer stub: a setup file is this program followed by its data. It finds its own
// file, reads the data after the stub, and installs (or lists, checks, extracts) it.
//
// A Windows-subsystem program, so that a setup started from Explorer opens no console window: its
// questions are message boxes. Started from a console (or with its output redirected) it writes
// its lines there too: the standard handles it was given, else the console of the program that
// started it (AttachConsole). Without a console, the outcome and any failure are told in a box;
// /S (silent) shows no box at all and answers the question yes. The options are parsed by
// installer/options.h (shared with the Linux stub); the lines are written through WriteFile and
// WriteConsoleW, so that the statically linked stub stays small.
// The exit statuses are the Linux stub's (stub.h).

#include <windows.h>

#include <shellapi.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/interrupt.h"
#include "builder/listing.h"
#include "builder/program_file.h"
#include "compress/file_path.h"
#include "installer/options.h"
#include "stub.h"
#include "uninstall.h"

namespace pondrel::winstub {
namespace {

using installer::Options;
using installer::ParseOptions;
using installer::Spelling;

constexpr const char kHelp[] =
    "Usage: SETUP [/S] [--yes] [--root DIR] [--quiet]\n"
    "       SETUP --uninstall [/S] [--yes] [--root DIR] [--quiet]\n"
    "       SETUP --list | --check | --extract DIR\n"
    "Installs the files this setup carries, and registers it with the user's installed programs\n"
    "(a copy of it, uninstall-SETUP, beside the files removes them).\n"
    "\n"
    "  /S             silent: no boxes; yes to the setup's question, and every file that would\n"
    "                 be asked about before it is replaced is kept\n"
    "  --yes          answer the setup's question with yes\n"
    "  --root DIR     install every file, shortcuts included, below DIR; nothing is registered\n"
    "  --uninstall    remove the files, shortcuts and empty folders an install made, and its\n"
    "                 registration, after asking; a file changed since stays\n"
    "  --list         list the entries: kind, block and original size, name, options\n"
    "  --check        decode every block and verify sizes, checksums and digests\n"
    "  --extract DIR  write every file below DIR; nothing is run, no shortcut made\n"
    "  --quiet        no progress lines\n"
    "  --help, /?     this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 installed (or removed), 1 declined or refused, 2 bad command line, 3 damaged\n"
    "setup file, 4 failed while writing (or removing).";

// The program's text output: the handles it was given, or its parent's console, or none.
class Output {
  public:
    Output() {
        out_ = Usable(::GetStdHandle(STD_OUTPUT_HANDLE));
        err_ = Usable(::GetStdHandle(STD_ERROR_HANDLE));
        if (out_ == nullptr && err_ == nullptr && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
            console_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
            out_ = err_ = Usable(console_);
        }
        if (out_ == nullptr) out_ = err_;
        if (err_ == nullptr) err_ = out_;
        // Asked once: every question is a round trip to the Wine server.
        DWORD mode = 0;
        out_console_ = out_ != nullptr && ::GetConsoleMode(out_, &mode);
        err_console_ = err_ != nullptr && ::GetConsoleMode(err_, &mode);
        // The prompt was printed when this program started: begin on a line of our own.
        if (console_ != INVALID_HANDLE_VALUE && out_ != nullptr) Write(out_, out_console_, "");
    }
    ~Output() {
        if (console_ != INVALID_HANDLE_VALUE) ::CloseHandle(console_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool Present() const { return out_ != nullptr; }
    void Out(const std::string& line) { Write(out_, out_console_, line); }
    void Err(const std::string& line) { Write(err_, err_console_, line); }

  private:
    static HANDLE Usable(HANDLE h) {
        return h == INVALID_HANDLE_VALUE || ::GetFileType(h) == FILE_TYPE_UNKNOWN ? nullptr : h;
    }

    static void Write(HANDLE h, bool console, std::string line) {
        if (h == nullptr) return;
        line += "\r\n";
        DWORD done = 0;
        if (console) {
            const std::wstring wide = Wide(line);
            ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
            return;
        }
        for (std::size_t at = 0; at < line.size(); at += done) {
            if (!::WriteFile(h, line.data() + at, static_cast<DWORD>(line.size() - at), &done,
                             nullptr) ||
                done == 0)
                return;
        }
    }

    HANDLE out_ = nullptr;
    HANDLE err_ = nullptr;
    HANDLE console_ = INVALID_HANDLE_VALUE;
    bool out_console_ = false;
    bool err_console_ = false;
};

// One line: no line breaks of a setup file's texts on the console.
std::string OneLine(std::string line) {
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

class WindowsUi final : public Ui {
  public:
    WindowsUi(Output& output, std::string program, const Options& o)
        : output_(output), program_(std::move(program)), title_(Wide(program_)), options_(o) {}

    bool CanAsk() override { return !options_.silent; }

    bool Ask(const std::string& question) override {
        if (options_.silent) return false;
        return ::MessageBoxW(nullptr, Wide(question).c_str(), title_.c_str(),
                             MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) ==
               IDYES;
    }

    void Progress(const std::string& line) override {
        last_ = line;
        if (!options_.quiet) output_.Out(OneLine(line));
    }

    void Notice(const std::string& line) override {
        output_.Err(OneLine(program_ + ": " + line));
        notices_ += line + "\n";
    }

    // The outcome, in a box when there is no console to have shown it.
    void Finish(bool failed, const std::string& message) {
        if (failed) Notice(message);
        if (options_.silent || output_.Present()) return;
        const std::string text =
            failed ? notices_ : last_ + (notices_.empty() ? "" : "\n\n") + notices_;
        if (text.empty()) return;
        ::MessageBoxW(nullptr, Wide(text).c_str(), title_.c_str(),
                      (failed ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK | MB_SETFOREGROUND);
    }

  private:
    Output& output_;
    std::string program_;
    std::wstring title_;
    const Options& options_;
    std::string last_;
    std::string notices_;
};

std::vector<std::string> Arguments() {
    int argc = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; wargv != nullptr && i < argc; ++i) args.push_back(Narrow(wargv[i]));
    ::LocalFree(wargv);
    return args;
}

// A text in a box of its own (help, version, a bad command line) when there is no console.
void Tell(Output& output, const std::wstring& title, const std::string& text, bool error) {
    if (output.Present()) {
        std::string_view rest = text;
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const std::string line(rest.substr(0, nl));
            if (error)
                output.Err(line);
            else
                output.Out(line);
            rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
        }
        return;
    }
    ::MessageBoxW(nullptr, Wide(text).c_str(), title.c_str(),
                  (error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK | MB_SETFOREGROUND);
}

int Run() {
    Output output;
    const std::string self = ProgramFile();
    const std::string program =
        self.empty() ? std::string("setup") : std::string(PathFileName(self));
    const std::wstring title = Wide(program);
    Options o;
    if (const auto error = ParseOptions(Arguments(), Spelling::Windows, o)) {
        // Silent: a box only when nothing else can tell it.
        if (output.Present() || !o.silent)
            Tell(output, title, program + ": " + *error + " (try --help)", true);
        return kUsage;
    }
    if (o.help) {
        std::string text = kHelp;
        for (std::size_t at = 0; (at = text.find("SETUP", at)) != text.npos; at += program.size())
            text.replace(at, 5, program);
        Tell(output, title, text, false);
        return kInstalled;
    }
    if (o.version) {
        Tell(output, title, program + " (Pondrel installer for Windows) " PONDREL_VERSION, false);
        return kInstalled;
    }
    WindowsUi ui(output, program, o);
    if (self.empty()) {
        ui.Finish(true, "cannot find its own program file");
        return kFailed;
    }
    const std::string& self_name = self;
    try {
        FileStream file(self_name, FileStream::Mode::OpenRead);
        Places places = Places::FromSystem();
        if (o.root) {
            places.root = AbsolutePath(*o.root);
            if (places.root.empty()) throw StreamError(*o.root, "cannot tell where this folder is");
        }
        const Plan plan = o.extract     ? ReadExtractPlan(file, *o.extract)
                          : o.uninstall ? ReadUninstallPlan(file, places)
                                        : ReadPlan(file, places);
        if (o.list) {
            for (const std::string& line : ListLines(plan)) output.Out(OneLine(line));
            return kInstalled;
        }
        if (o.check) {
            output.Out(CheckLine(PrintableText(self_name), file, plan));
            return kInstalled;
        }
        if (o.extract) {
            Extract(file, plan, ui);
            ui.Finish(false, {});
            return kInstalled;
        }
        if (o.uninstall) {
            const int status = Uninstall(file, plan, places, ui, o.yes || o.silent, self);
            if (status != kRefused)
                ui.Finish(status == kFailed, status == kFailed ? "not everything was removed" : "");
            return status;
        }
        const int status = Install(file, plan, places, ui, o.yes || o.silent);
        if (status == kInstalled) {
            if (places.root.empty()) Register(self, plan, ui);
            ui.Finish(false, {});
        }
        return status;
    } catch (const Error& e) {
        if (e.Kind() == ErrorKind::NoSetupData)
            ui.Finish(true, PrintableText(self_name) +
                                ": no setup data at the end of the file (the installer stub "
                                "alone, or a setup file cut short)");
        else
            ui.Finish(true, e.what());
        return StatusOf(e.Kind());
    } catch (const std::bad_alloc&) {
        ui.Finish(true, PrintableText(self_name) + ": out of memory");
        return kFailed;
    } catch (const std::exception& e) {
        ui.Finish(true, e.what());
        return kFailed;
    }
}

}  // namespace
}  // namespace pondrel::winstub

int main() {
    // Ctrl-C, Ctrl-Break or closing the console a setup was started from removes what the run
    // made so far (builder/interrupt.h).
    pondrel::RemoveMarkedOnInterrupt();
    return pondrel::winstub::Run();
}
