// window_build: one "Create Setup File" in the main window, timed; the window half of
// bench/window_build.sh.
//
//   window_build PROGRAM_FOLDER [LOG_FILE]
//
// PROGRAM_FOLDER holds the setup header file Pondrel.hdr and the INI file pondrel.ini, which names
// the project to build as the last project and turns Exit after one "Create Setup File" on (and
// Confirm Replace off). The window starts up from that folder on the platform QT_QPA_PLATFORM names
// (offscreen unless set; xcb under Xvfb), is shown, and its button "Create Setup File" is clicked
// with the mouse as a user would; the build ends with the window closing. It prints one line:
//
//   seconds=S lines=N rss_kb_before=A rss_kb_after=B rss_kb_trimmed=C
//
// S is the wall time from the click until the window closed after "Done"; N the lines of the
// build log; A and B the resident memory just before the click and after the window closed, with
// the log still held; C the same after the allocator gave back the memory it held free
// (malloc_trim, also done before A), which leaves what the log and the window keep. Exit status 0
// when the log ends with "Done", 1 otherwise (the log's last line, or the error box's text, goes to
// stderr). With LOG_FILE, the build log's text is written there, one line per log line, as pondrelc
// prints it.

#include <malloc.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/main_window.h"

namespace {

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return 0;
}

// No box may wait for an answer that cannot come: an error ends the run.
class BenchForm : public TForm1 {
  public:
    using TForm1::TForm1;
    QString error;
    void ShowError(const QString& message) override {
        error = message;
        close();
    }
    bool AskReplace(const std::string& /*message*/) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A private runtime folder: the single-instance mark of a desktop session is not in the way.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pondrel"));
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: window_build PROGRAM_FOLDER [LOG_FILE]\n");
        return 2;
    }
    BenchForm form(std::filesystem::path(argv[1]) / "pondrel");
    if (!form.StartedUp()) {
        std::fprintf(stderr, "window_build: the window did not start\n");
        return 1;
    }
    auto* create = form.findChild<QPushButton*>(QStringLiteral("btnCreate"));
    auto* log = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "window_build: the window was not shown\n");
        return 1;
    }
    QApplication::processEvents();

    QElapsedTimer clock;
    qint64 elapsed_ms = -1;
    long rss_before = 0;
    QObject::connect(&app, &QGuiApplication::lastWindowClosed,
                     [&] { elapsed_ms = clock.elapsed(); });
    QTimer::singleShot(0, [&] {
        malloc_trim(0);
        rss_before = ResidentKb();
        clock.start();
        QTest::mouseClick(create, Qt::LeftButton);
    });
    QApplication::exec();
    const long rss_after = ResidentKb();
    malloc_trim(0);
    const long rss_trimmed = ResidentKb();

    const QString last = log->document()->lastBlock().text();
    const int lines = log->document()->blockCount();
    std::printf("seconds=%.3f lines=%d rss_kb_before=%ld rss_kb_after=%ld rss_kb_trimmed=%ld\n",
                static_cast<double>(elapsed_ms) / 1000.0, lines, rss_before, rss_after,
                rss_trimmed);
    if (argc == 3) {
        std::ofstream out(argv[2], std::ios::binary);
        out << log->toPlainText().toStdString() << '\n';
    }
    if (!form.error.isEmpty() || last != QStringLiteral("Done")) {
        std::fprintf(stderr, "window_build: the build did not end with Done: %s\n",
                     qPrintable(form.error.isEmpty() ? last : form.error));
        return 1;
    }
    return 0;
}
