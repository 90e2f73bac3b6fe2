// window_test.cpp: the main window TForm1 on the offscreen platform: start-up and its refusals,
// the options, the project list and editor, the build from the window, the editor's aids.
//
// Every test builds a program folder of its own in a temporary folder. Modal boxes that a test
// cannot answer by an override (those shown while the window is being constructed) are answered
// by ModalAnswer, which waits for the modal widget and acts on it.

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/data_folder.h"
#include "app/gauge.h"
#include "app/ini_file.h"
#include "app/main_window.h"
#include "app/running.h"
#include "app/script_editor.h"
#include "app/version.h"
#include "builder/program_file.h"
#include "builder/writer.h"
#include "compress/stream.h"
#include "dialog/message_dialog.h"

namespace fs = std::filesystem;

namespace {

// The content of the setup header file in most program folders here. Builds copy the header file
// to the front of the setup file, so tests check with starts_with(kHeaderBytes) that a written
// file begins with exactly these bytes.
constexpr char kHeaderBytes[] = "#!/bin/sh\necho installer stub for tests\n";

// Binary mode keeps CR LF and stray bytes as given, which the project file tests depend on. An
// existing file is replaced. The parent folder has to exist, since opening an ofstream creates no
// folders.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Returns nullopt when the file cannot be opened and an empty string when it is there but empty,
// so a comparison with std::optional<std::string>("") proves both that a file exists and that it
// has no bytes. Inserting an empty buffer sets failbit on the string stream, but str() still gives
// the empty string.
std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program folder: the program file's path (the file itself need not exist) and, unless asked
// otherwise, the setup header file beside it.
struct ProgramFolder {
    // Owns the whole tree and removes it when the object goes. The program folder is "prog" below
    // it and not the temporary folder itself, so a test can put files outside the program folder,
    // through folder.parent_path(), and still have them cleaned up.
    QTemporaryDir dir;
    fs::path folder;
    fs::path program;
    fs::path ini;

    // With false the header file is left out. That is how tests reach the start-up paths for a
    // missing header: the rename of Setup.exe and the refusal.
    explicit ProgramFolder(bool with_header = true) {
        folder = fs::path(dir.path().toStdString()) / "prog";
        fs::create_directories(folder);
        program = folder / "pondrel";
        ini = folder / "pondrel.ini";
        if (with_header) WriteFile(folder / "Pondrel.hdr", kHeaderBytes);
    }
    fs::path operator/(const std::string& name) const { return folder / name; }
    // Makes a new IniFile on each call, so a test sees what the window has written so far and not
    // the state of an earlier reader. The default "<absent>" tells a missing key from one with an
    // empty value.
    std::string Ini(const std::string& key) const {
        return pondrel::IniFile(ini.string()).ReadString("General", key, "<absent>");
    }
};

// Acts once on the next modal widget that opens (the act must close it).
class ModalAnswer {
  public:
    // A modal box runs its own event loop and does not return to the test until it is closed, so
    // the answer has to come from inside that loop: a timer looks for the box every 5 ms. The
    // object must therefore be made before the call that opens the box, for a start-up box before
    // the TestForm.
    explicit ModalAnswer(std::function<void(QWidget*)> act) : act_(std::move(act)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // A dialog can already be the active modal widget before it is shown, and acting on it
            // then would be too early, so such a tick is skipped and the next one looks again.
            if (modal == nullptr || !modal->isVisible() || done_) return;
            // Marked done and stopped before the act runs: the act clicks buttons and may let
            // events through, and a further tick must not act on the same box or on one that
            // follows it.
            done_ = true;
            timer_.stop();
            act_(modal);
        });
        timer_.start();
    }
    // Tests check this after the call that should have opened a box. Without it, a box that did
    // not appear would only show as empty fields in what the act recorded.
    bool Done() const { return done_; }

  private:
    std::function<void(QWidget*)> act_;
    QTimer timer_;
    bool done_ = false;
};

// Holds a build up at the first write to its setup file (the copy of the setup header file, just
// after "Creating setup file: " is logged) until Release(). The stream it wraps forwards
// everything.
class BuildGate {
  public:
    // The hooks keep a pointer to this gate, and the wrapped stream a reference to it, so the gate
    // has to outlive the build. A test gets that by declaring the gate before its TestForm.
    pondrel::WriteHooks Hooks() {
        pondrel::WriteHooks hooks;
        hooks.wrap_output = [this](pondrel::Stream& file) -> std::unique_ptr<pondrel::Stream> {
            return std::make_unique<Held>(*this, file);
        };
        return hooks;
    }
    // Read on the window's thread while the build's thread sets it, without the mutex. That is why
    // holding_ is atomic.
    bool Holding() const { return holding_; }
    // The release stays in force: released_ is not set back, so later writes pass at once. It may
    // come before the build reaches its first write, and it may come twice, as when a test
    // releases the gate itself and its scope guard does so again.
    void Release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        release_.notify_all();
    }

  private:
    // Wraps the output without owning it; the wrapped stream must live as long as this object.
    // Only Write goes through the gate. Reads, seeks and size queries pass straight on, so the
    // build gets as far as its first write before it stops.
    class Held final : public pondrel::Stream {
      public:
        Held(BuildGate& gate, pondrel::Stream& file) : gate_(gate), file_(file) {}
        std::size_t Read(void* buf, std::size_t n) override { return file_.Read(buf, n); }
        void Write(const void* buf, std::size_t n) override {
            gate_.Wait();
            file_.Write(buf, n);
        }
        void Seek(std::int64_t pos) override { file_.Seek(pos); }
        std::int64_t Position() const override { return file_.Position(); }
        std::int64_t Size() const override { return file_.Size(); }

      private:
        BuildGate& gate_;
        pondrel::Stream& file_;
    };

    // Called before each write, not just the first. Once released_ is true the predicate holds at
    // once, so the later writes go through without waiting.
    void Wait() {  // on the build's thread
        std::unique_lock lock(mutex_);
        holding_ = true;
        // The limit of 60 seconds keeps a test that does not release the gate from hanging for
        // good: after it the write goes ahead. The predicate form also covers a release that came
        // before the wait and wake-ups without one.
        release_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        holding_ = false;
    }

    std::mutex mutex_;
    std::condition_variable release_;
    bool released_ = false;
    std::atomic<bool> holding_{false};
};

// Counts the paint events of one widget.
class PaintCounter : public QObject {
  public:
    // Watches the widget it is given. For a text edit that has to be the viewport, because a
    // scroll area paints its contents there and not on the outer widget.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

  protected:
    // Returns false so that the event still reaches the widget. Returning true would swallow the
    // paint, and the test would change what it measures.
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
};

// What a modal box showed: the message dialog's title and lines, or a message box's text.
struct Seen {
    QString title;
    QStringList lines;
    QString text;
    // Starts as true so that a check for false proves the dialog was really read: the command
    // reference test expects a dialog that is not centered.
    bool centered = true;
};

// The returned function keeps a reference to seen, so seen must be declared before the ModalAnswer
// and outlive it. The text of a message box goes to text and the lines of the message dialog to
// lines, which lets a test tell which kind of box came up.
std::function<void(QWidget*)> Acknowledge(Seen& seen) {
    return [&seen](QWidget* modal) {
        seen.title = modal->windowTitle();
        if (auto* dialog = qobject_cast<TozmDlg*>(modal)) {
            seen.lines = dialog->Lines();
            seen.centered = dialog->Centered();
            dialog->Button(1)->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // QMessageBox is tested before QDialog because it derives from it. In the other order
            // the general branch would take message boxes too, and their text would not be
            // recorded.
            seen.text = box->text();
            box->buttons().front()->click();
        } else if (auto* other = qobject_cast<QDialog*>(modal)) {
            // Some other dialog is rejected without recording more than its title, so an
            // unexpected one closes and the test fails at its checks and does not hang.
            other->reject();
        }
    };
}

// The window with every question answered from the test.
class TestForm : public TForm1 {
  public:
    // TForm1's constructor does the start-up, and C++ sends virtual calls made there to TForm1's
    // own functions. The overrides below take effect only afterwards, so a start-up error opens a
    // real box, errors stays empty and loads does not count the first load.
    explicit TestForm(const fs::path& program) : TForm1(program) {
        // Serves the queued picks in order and notes the folder each pick started in. With none
        // queued it returns an empty InputPick, which adds no lines, just as a cancelled dialog
        // does.
        SetInputPicker([this](const QString& start) {
            pick_starts << start;
            if (picks.empty()) return InputPick{};
            InputPick pick = picks.front();
            picks.erase(picks.begin());
            return pick;
        });
    }
    // Shut-down runs while the answers below still exist.
    ~TestForm() override { close(); }

    // Each call takes one name from the front. With the list empty, AskProjectName returns an
    // empty string, which the window treats as a cancelled question, so a test that expects no
    // question needs to set nothing.
    std::vector<std::string> names;  // answers to AskProjectName, in order
    bool delete_answer = true;
    std::vector<std::string> delete_questions;
    std::vector<std::string> messages;
    QStringList errors;
    // The double click's picks: each answers one pick and records the folder it started in.
    std::vector<InputPick> picks;
    QStringList pick_starts;
    // Yes by default. A test that expects the old setup file to survive must set this to false or
    // show, as the one that destroys the window does, that the question did not reach this
    // override.
    bool replace_answer = true;
    std::vector<std::string> replace_questions;
    // Where each replace question was asked: the log's text then, on the window's thread, with
    // the normal cursor.
    QStringList log_at_question;
    bool question_on_window_thread = true;
    bool question_with_busy_cursor = false;
    BuildGate* gate = nullptr;  // holds the builds up, when set
    int loads = 0;

    std::string AskProjectName() override {
        if (names.empty()) return {};
        std::string name = names.front();
        names.erase(names.begin());
        return name;
    }
    bool AskDelete(const std::string& message) override {
        delete_questions.push_back(message);
        return delete_answer;
    }
    void ShowMessage(const std::string& message) override { messages.push_back(message); }
    void ShowError(const QString& message) override { errors << message; }
    // Runs in the middle of a build, so it records the surroundings at that moment: the log so
    // far, the thread and the cursor. The two flags change only when something is wrong and then
    // stay changed, so one check after the build covers each question asked.
    bool AskReplace(const std::string& message) override {
        replace_questions.push_back(message);
        log_at_question << Log()->toPlainText();
        if (QThread::currentThread() != thread()) question_on_window_thread = false;
        if (QApplication::overrideCursor() != nullptr) question_with_busy_cursor = true;
        return replace_answer;
    }
    // Asked for by the window when it builds, so gate has to be set before "Create Setup File" is
    // pressed. Without a gate the default hooks leave the output unwrapped.
    pondrel::WriteHooks BuildHooks() const override {
        return gate != nullptr ? gate->Hooks() : pondrel::WriteHooks{};
    }
    // Counts the loads and passes the text on. SetScript writes to the editor widget directly and
    // so does not count, which lets tests set text and still see exactly how often the window
    // itself loaded a project.
    void SetEditorText(const std::string& text) override {
        ++loads;
        TForm1::SetEditorText(text);
    }

    template <typename T>
    T* Get(const char* name) {
        // Finds the widget by its object name and by its class, so a renamed control and one of
        // another class both end here. qFatal stops the whole run with the name, which is clearer
        // than a crash on a null pointer in one of the many callers.
        T* widget = findChild<T*>(QString::fromLatin1(name));
        if (widget == nullptr) qFatal("no child %s", name);
        return widget;
    }
    QListWidget* List() { return Get<QListWidget>("PList"); }
    QPlainTextEdit* Editor() { return Get<QPlainTextEdit>("Memo2"); }
    // The same widget as Editor(), seen as its own class to reach the margin and the marks.
    // Editor() gives the plain text edit for the text, the cursor and undo.
    ScriptEditor* Script() { return Get<ScriptEditor>("Memo2"); }
    QPlainTextEdit* Log() { return Get<QPlainTextEdit>("Memo1"); }
    QAction* Action(const char* name) { return Get<QAction>(name); }
    QStringList Entries() {
        QStringList entries;
        for (int i = 0; i < List()->count(); ++i) entries << List()->item(i)->text();
        return entries;
    }
    // Empty when nothing is selected. A project cannot have an empty name in these lists, so an
    // empty result is clear in a comparison.
    QString SelectedEntry() {
        const auto selected = List()->selectedItems();
        return selected.isEmpty() ? QString() : selected.front()->text();
    }
    QString Label() { return Get<QLabel>("Label1")->text(); }
    // Sends the click to the viewport, which receives an item view's mouse events and whose
    // coordinates visualItemRect uses. The row must exist, since the item is used without a check.
    void ClickEntry(int row) {
        QListWidgetItem* item = List()->item(row);
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {},
                          List()->visualItemRect(item).center());
    }
    // Replaces the text as a whole, which also clears the undo history. The current project stays
    // the same, so the next save puts this text into that project's file.
    void SetScript(const QString& text) { Editor()->setPlainText(text); }
    // "Create Setup File" pressed, and its build waited for; false when none ended in time.
    bool Create() {
        // The spy is made before the click so that a build that ends during the click is still
        // caught. True means that a build ran and ended, not that it succeeded: refused scripts
        // end with true as well, and the tests look at the log or the files for the outcome.
        QSignalSpy ended(this, &TForm1::BuildEnded);
        Get<QPushButton>("btnCreate")->click();
        // No build running and no end seen means that the click started nothing, so there is no
        // signal worth waiting 60 seconds for.
        if (!Building() && ended.isEmpty()) return false;
        return !ended.isEmpty() || ended.wait(60000);
    }
};

// The expected caption, with the version taken from the same function family the program uses.
// titleCarriesTheBuildVersion compares it with the version the build defines, so the other tests
// can rely on it.
QString Title() {
    return QStringLiteral("Pondrel v") + QString::fromStdString(pondrel::GetVersionText(3));
}

}  // namespace

// Qt Test runs the private slots as tests. A slot named like a test with _data added supplies its
// rows, and the test then runs once per row with new local objects, so each row gets its own
// program folder. Only runtime_ and the process environment are shared between tests.
class WindowTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir runtime_;  // the lock folder of every window of this test

  private slots:
    // Runs before the first test. The lock folder has to be set before a window is made; otherwise
    // the tests would share the lock with a copy that the user has running and be refused.
    void initTestCase() {
        QVERIFY(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    }

    // --- start-up -------------------------------------------------------------------------------

    void startupOptions_data() {
        // One raw value goes to all three keys, which shows both the parsing and the defaults.
        // Numbers other than 0 switch on, including "0x10" and "$A", and 0 switches off. "yes" and
        // an empty value are not numbers, so each key falls back to its own default: true, true
        // and false, the same as without an INI file.
        QTest::addColumn<QByteArray>("value");  // the value of all three keys; "-" no INI file
        QTest::addColumn<bool>("confirm_delete");
        QTest::addColumn<bool>("confirm_replace");
        QTest::addColumn<bool>("exit_after_one");
        QTest::newRow("no INI file") << QByteArray("-") << true << true << false;
        QTest::newRow("1") << QByteArray("1") << true << true << true;
        QTest::newRow("2") << QByteArray("2") << true << true << true;
        QTest::newRow("-1") << QByteArray("-1") << true << true << true;
        QTest::newRow("0x10") << QByteArray("0x10") << true << true << true;
        QTest::newRow("$A") << QByteArray("$A") << true << true << true;
        QTest::newRow("0") << QByteArray("0") << false << false << false;
        QTest::newRow("a word") << QByteArray("yes") << true << true << false;
        QTest::newRow("empty") << QByteArray("") << true << true << false;
    }
    void startupOptions() {
        QFETCH(QByteArray, value);
        QFETCH(bool, confirm_delete);
        QFETCH(bool, confirm_replace);
        QFETCH(bool, exit_after_one);
        ProgramFolder prog;
        const std::string v = value.toStdString();
        // "-" leaves the INI file out, so this row tests the defaults and, at the end, that a mere
        // start with no projects does not create the file.
        if (v != "-")
            WriteFile(prog.ini, "[General]\nConfirmDelete=" + v + "\nConfirmReplace=" + v +
                                    "\nExitAfterOne=" + v + "\n");
        TestForm form(prog.program);
        QVERIFY(form.StartedUp());
        QVERIFY(form.isVisible());
        QCOMPARE(form.windowTitle(), Title());
        QCOMPARE(form.Action("mnuConfirmD")->isChecked(), confirm_delete);
        QCOMPARE(form.Action("mnuConfirmR")->isChecked(), confirm_replace);
        QCOMPARE(form.Action("mnuOne")->isChecked(), exit_after_one);
        // An active Abort timer is the sign of a refused start, as missingHeaderIsRefused shows.
        // Here it has to be idle.
        QVERIFY(!form.Get<QTimer>("Abort")->isActive());
        // An empty folder: no project, the label's placeholder, and no INI file written.
        QCOMPARE(form.List()->count(), 0);
        QCOMPARE(form.Label(), TForm1::InitialLabelText());
        if (v == "-") QVERIFY(!fs::exists(prog.ini));
    }

    // Ties Title() to the version macro of the build. Without this, the caption checks would
    // compare the program's version function with itself.
    void titleCarriesTheBuildVersion() {
        QCOMPARE(Title(), QStringLiteral("Pondrel v" PONDREL_VERSION));
    }

    void toggleWritesTheKey_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("key");
        // The value expected after the first toggle is the opposite of the key's default: the two
        // confirmations start on and become 0, and "Exit after one" starts off and becomes 1.
        QTest::addColumn<QString>("after_one_toggle");
        QTest::newRow("Confirm Delete") << "mnuConfirmD"
                                        << "ConfirmDelete"
                                        << "0";
        QTest::newRow("Confirm Replace") << "mnuConfirmR"
                                         << "ConfirmReplace"
                                         << "0";
        QTest::newRow("Exit after one") << "mnuOne"
                                        << "ExitAfterOne"
                                        << "1";
    }
    void toggleWritesTheKey() {
        QFETCH(QString, item);
        QFETCH(QString, key);
        QFETCH(QString, after_one_toggle);
        ProgramFolder prog;
        {
            // The inner block closes the first window before the second opens, so the second can
            // know the state only from the INI file.
            TestForm form(prog.program);
            QAction* action = form.Action(item.toLatin1().constData());
            action->trigger();
            QCOMPARE(QString::fromStdString(prog.Ini(key.toStdString())), after_one_toggle);
            action->trigger();
            QCOMPARE(QString::fromStdString(prog.Ini(key.toStdString())),
                     after_one_toggle == "1" ? QString("0") : QString("1"));
            // The third toggle leaves the option away from its default. For Confirm Delete the key
            // goes 0, 1, 0, so the new window must show it unchecked. After two toggles it would
            // be back at the default, and a start that ignored the file would pass too.
            action->trigger();
            QVERIFY(form.errors.isEmpty());
        }
        // A new start reads the state last written.
        TestForm again(prog.program);
        QCOMPARE(again.Action(item.toLatin1().constData())->isChecked(), after_one_toggle == "1");
    }

    void toggleWithAnUnwritableIniShowsTheError() {
        ProgramFolder prog;
        // A folder at this path makes the write fail for root as well, which taking away write
        // permission would not.
        fs::create_directories(prog.ini / "inside");  // a folder where the INI file should be
        TestForm form(prog.program);
        QAction* action = form.Action("mnuConfirmD");
        QVERIFY(action->isChecked());
        action->trigger();
        // The toggle happens after construction, so the error reaches the override and is recorded
        // instead of opening a box. It has to name the INI file's path.
        QCOMPARE(form.errors.size(), 1);
        QVERIFY2(form.errors.front().contains(QString::fromStdString(prog.ini.string())),
                 qPrintable(form.errors.front()));
        QVERIFY(!action->isChecked());  // the check mark stays changed
    }

    void setupExeIsRenamed() {
        // Without the header file the start looks for a Setup.exe to rename. The second copy, in a
        // folder beside the program folder, must stay where it is: the rename is limited to the
        // program folder.
        ProgramFolder prog(false);
        WriteFile(prog / "Setup.exe", "older installer");
        const fs::path elsewhere = prog.folder.parent_path() / "elsewhere";
        fs::create_directories(elsewhere);
        WriteFile(elsewhere / "Setup.exe", "another installer");
        TestForm form(prog.program);
        QVERIFY(form.StartedUp());
        QCOMPARE(ReadFile(prog / "Pondrel.hdr"), std::optional<std::string>("older installer"));
        QVERIFY(!fs::exists(prog / "Setup.exe"));
        QCOMPARE(ReadFile(elsewhere / "Setup.exe"),
                 std::optional<std::string>("another installer"));
    }

    void missingHeaderIsRefused_data() {
        // The second row puts Setup.exe into a subfolder of the program folder. It must not count
        // as a copy to rename, so both rows end in the same refusal.
        QTest::addColumn<bool>("setup_exe_elsewhere");
        QTest::newRow("nothing to rename") << false;
        QTest::newRow("Setup.exe only in another folder") << true;
    }
    void missingHeaderIsRefused() {
        QFETCH(bool, setup_exe_elsewhere);
        ProgramFolder prog(false);
        WriteFile(prog / "a.prj", "EXE=x\r\n");
        if (setup_exe_elsewhere) {
            fs::create_directories(prog / "sub");
            WriteFile(prog / "sub" / "Setup.exe", "x");
        }
        Seen seen;
        // The refusal is shown from inside the constructor, so the answer has to be waiting before
        // the form is made.
        ModalAnswer answer(Acknowledge(seen));
        TestForm form(prog.program);
        QVERIFY(answer.Done());
        QCOMPARE(seen.title, Title());
        QVERIFY2(seen.lines.contains(QStringLiteral("Unable to find a copy of \"Pondrel.hdr\"...")),
                 qPrintable(seen.lines.join('|')));
        QVERIFY(!form.StartedUp());
        QVERIFY(form.Get<QTimer>("Abort")->isActive());
        QCOMPARE(form.Get<QTimer>("Abort")->interval(), 50);
        // No events run between the constructor's return and this wait, so the 50 ms timer cannot
        // fire before the spy is there, and the check above still finds it active.
        QSignalSpy aborted(&form, &TForm1::Aborted);
        QVERIFY(aborted.wait(5000));
        QVERIFY(!form.isVisible());
        QVERIFY(!form.Get<QTimer>("Abort")->isActive());
        // A refused start must leave the folder untouched. The project a.prj matters here: loading
        // it would have written LastProject, so the missing INI file shows that the start stopped
        // before the project list was loaded.
        QVERIFY(!fs::exists(prog.ini));
        QVERIFY(!fs::exists(prog / "Pondrel.hdr"));
        QCOMPARE(ReadFile(prog / "a.prj"), std::optional<std::string>("EXE=x\r\n"));
    }

    void secondCopyIsRefusedAcrossProcesses() {
        // The first copy: the real program, started from a program folder of its own.
        ProgramFolder first;
        const fs::path program = first / "pondrel";
        // The copy gives the first process its own program folder, with its own INI file and
        // project, which the test can watch from outside. The second window uses another folder,
        // so the refusal cannot come from a shared program folder.
        fs::copy_file(PONDREL_PATH, program);
        WriteFile(first / "a.prj", "EXE=x\r\n");
        QProcess running;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Both copies have to use the same lock folder to see each other. The child gets it
        // explicitly in its environment, together with the offscreen platform, so that it opens no
        // window on a real display.
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        running.setProcessEnvironment(env);
        running.setWorkingDirectory(QString::fromStdString(first.folder.string()));
        running.start(QString::fromStdString(program.string()), {});
        QVERIFY(running.waitForStarted());
        // Its first project load writes LastProject: it is past the single-instance check.
        QTRY_VERIFY_WITH_TIMEOUT(first.Ini("LastProject") == "a", 30000);

        ProgramFolder second;
        WriteFile(second / "b.prj", "EXE=y\r\n");
        Seen seen;
        ModalAnswer answer(Acknowledge(seen));
        {
            TestForm form(second.program);
            QVERIFY(answer.Done());
            QCOMPARE(seen.title, Title());
            QVERIFY2(seen.lines.contains(QStringLiteral(
                         "Another copy of this program is already running on this computer.")),
                     qPrintable(seen.lines.join('|')));
            QVERIFY(!form.StartedUp());
            QVERIFY(form.Get<QTimer>("Abort")->isActive());
            QSignalSpy aborted(&form, &TForm1::Aborted);
            QVERIFY(aborted.wait(5000));
        }
        QVERIFY(!fs::exists(second.ini));
        QCOMPARE(ReadFile(second / "b.prj"), std::optional<std::string>("EXE=y\r\n"));
        QCOMPARE(running.state(), QProcess::Running);  // the first copy is not touched
        // The first copy must be gone before the next test runs, because the windows of all tests
        // use the same lock folder. Waiting for its end also means that it no longer uses its
        // program folder when that is removed.
        running.kill();
        running.waitForFinished();
    }

    void errorInProjectLoadStillShowsTheWindow_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("project file too large to load") << "large";
        QTest::newRow("INI file cannot be written") << "ini";
        QTest::newRow("project file unreadable") << "unreadable";
    }
    void errorInProjectLoadStillShowsTheWindow() {
        QFETCH(QString, fault);
        ProgramFolder prog;
        const fs::path project = prog / "a.prj";
        WriteFile(project, "EXE=x\r\n");
        // One byte more than 64 MiB, that is 67108865 bytes. Resizing sets the length without
        // writing the data, so the row stays fast.
        if (fault == "large") fs::resize_file(project, (std::uintmax_t{64} << 20) + 1);
        // The project itself is fine in this row. What fails is the writing of LastProject that
        // goes with loading it.
        if (fault == "ini") fs::create_directories(prog.ini / "inside");
        if (fault == "unreadable") {
            // Root is not held back by file permissions, so the project would load and no error
            // would appear.
            if (::geteuid() == 0) QSKIP("root reads every file");
            fs::permissions(project, fs::perms::none);
        }
        Seen seen;
        ModalAnswer answer(Acknowledge(seen));
        TestForm form(prog.program);
        QVERIFY(answer.Done());
        // Only a QMessageBox fills text, so this shows that the error came as a real message box.
        // The recording override was not yet in place during the constructor.
        QVERIFY(!seen.text.isEmpty());
        // The error is shown, then the window appears all the same.
        QVERIFY(form.StartedUp());
        QVERIFY(form.isVisible());
        QVERIFY(!form.Get<QTimer>("Abort")->isActive());
        // Gives the rights back for the "unreadable" row before the form goes, because shut-down
        // saves the editor into the project file. In the other rows it changes nothing of
        // interest.
        fs::permissions(project, fs::perms::owner_all);
    }

    // --- the window as defined ------------------------------------------------------------------

    void controlsAsDefined_data() {
        QTest::addColumn<QString>("name");
        // geometry() is relative to the parent widget, so a rectangle here is in the coordinates
        // of whatever holds the control, not of the window. Moving a control into another
        // container changes its row even if it stays in place on the screen.
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::newRow("GroupBox1") << "GroupBox1" << QRect(4, 4, 137, 317) << " Project List ";
        QTest::newRow("PList") << "PList" << QRect(8, 20, 121, 228) << "";
        QTest::newRow("btnNew") << "btnNew" << QRect(12, 284, 50, 20) << "New";
        QTest::newRow("btnDelete") << "btnDelete" << QRect(72, 284, 50, 20) << "Delete";
        QTest::newRow("btnCreate") << "btnCreate" << QRect(20, 336, 105, 25) << "Create Setup File";
        QTest::newRow("Memo2") << "Memo2" << QRect(148, 24, 437, 241) << "";
        QTest::newRow("Memo1") << "Memo1" << QRect(148, 272, 437, 81) << "";
        QTest::newRow("Gauge1") << "Gauge1" << QRect(148, 360, 437, 17) << "";
    }
    void controlsAsDefined() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        ProgramFolder prog;
        TestForm form(prog.program);
        QCOMPARE(form.objectName(), QStringLiteral("Form1"));
        auto* widget = form.findChild<QWidget*>(name);
        QVERIFY(widget != nullptr);
        QCOMPARE(widget->geometry(), geometry);
        // Captions are compared for push buttons and group boxes. For other widgets the caption
        // column is left empty and not looked at.
        if (auto* button = qobject_cast<QPushButton*>(widget)) QCOMPARE(button->text(), caption);
        if (auto* box = qobject_cast<QGroupBox*>(widget)) QCOMPARE(box->title(), caption);
    }

    void windowDetails() {
        ProgramFolder prog;
        TestForm form(prog.program);
        QCOMPARE(form.centralWidget()->size(), QSize(600, 379));
        QCOMPARE(form.Get<QLabel>("Label1")->pos(), QPoint(148, 4));
        QVERIFY(form.Get<QLabel>("Label1")->font().bold());
        QCOMPARE(form.Get<QLabel>("Label1")->font().pixelSize(), 13);
        QCOMPARE(form.Editor()->font().pixelSize(), 12);
        QCOMPARE(form.Log()->font().pixelSize(), 12);
        QCOMPARE(form.List()->font().pixelSize(), 13);
        QCOMPARE(form.List()->toolTip(), QStringLiteral("Type <Insert> or <Delete> keys"));
        QCOMPARE(form.List()->flow(), QListView::TopToBottom);
        QVERIFY(form.List()->isWrapping());
        QCOMPARE(form.List()->gridSize(), QSize(119, 16));
        QCOMPARE(form.Editor()->lineWrapMode(), QPlainTextEdit::NoWrap);
        // Tab must leave the editor; otherwise the focus order checked below would end in it and
        // Tab would insert a character.
        QVERIFY(form.Editor()->tabChangesFocus());
        QCOMPARE(form.Log()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(form.Get<TGauge>("Gauge1")->Progress(), 0);

        // Focus order.
        const QStringList order = {"PList", "btnNew", "btnDelete", "btnCreate", "Memo1", "Memo2"};
        QStringList seen;
        QWidget* w = form.List();
        // The focus chain is a ring that also holds widgets without a name in the list, such as
        // inner parts of the controls. The walk notes a listed name when it first meets it and
        // skips the rest. The limit of 200 steps ends the walk when a control is missing, so the
        // comparison fails instead of looping for ever.
        for (int i = 0; i < 200 && seen.size() < order.size(); ++i, w = w->nextInFocusChain())
            if (order.contains(w->objectName()) && !seen.contains(w->objectName()))
                seen << w->objectName();
        QCOMPARE(seen, order);

        // Menus: captions, separators, check marks as defined.
        QStringList menus;
        for (QAction* menu : form.menuBar()->actions()) {
            QStringList items;
            // A separator has no text and is written as "-", so one joined string per menu checks
            // the captions, their order and the separators together.
            for (QAction* item : menu->menu()->actions())
                items << (item->isSeparator() ? QString("-") : item->text());
            menus << menu->text() + ": " + items.join(", ");
        }
        QCOMPARE(menus, QStringList({"&File: New Project, -, E&xit",
                                     "&Options: Confirm Delete, Confirm Replace, "
                                     "Exit after one \"Create Setup File\""}));
    }

    void resizeKeepsTheRightMargin_data() {
        QTest::addColumn<int>("width");
        // The memos keep the margin of the defined window: 600 wide with a memo of 437 leaves 163,
        // so at 1000 they become 1000 - 163 = 837. At 400 the same sum would give 237, but the
        // memos do not shrink below their defined 437.
        QTest::addColumn<int>("memo_width");
        QTest::newRow("maximised") << 1000 << 837;
        QTest::newRow("restored") << 600 << 437;
        QTest::newRow("narrower than defined") << 400 << 437;
    }
    void resizeKeepsTheRightMargin() {
        QFETCH(int, width);
        QFETCH(int, memo_width);
        ProgramFolder prog;
        TestForm form(prog.program);
        const int height = form.height();
        // Going to 900 first makes each row a real change of width. The window opens at the
        // defined width, so without this step the row for 600 would pass even if nothing ever
        // followed the window back down.
        form.resize(900, height);
        form.resize(width, height + 100);
        QTRY_COMPARE(form.Editor()->width(), memo_width);
        QCOMPARE(form.Log()->width(), memo_width);
        QCOMPARE(form.Get<TGauge>("Gauge1")->width(), memo_width);
        // The resize asked for 100 pixels more height; the window has to refuse that and change
        // its width alone.
        QCOMPARE(form.height(), height);
        QCOMPARE(form.Editor()->geometry().topLeft(), QPoint(148, 24));
        QCOMPARE(form.Editor()->height(), 241);
    }

    // --- the project list and the editor --------------------------------------------------------

    void newProject_data() {
        // The typed name is trimmed and put into lower case before it becomes a file name. An
        // existing name selects that project and leaves its file alone. For "beta.2" the file is
        // made but no entry appears, so the selection stays on alpha. An empty "created" means
        // that no new file is looked for.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("created");      // the file that must exist afterwards, empty
        QTest::addColumn<QStringList>("entries");  // the list afterwards
        QTest::addColumn<QString>("selected");
        QTest::newRow("blanks and capitals")
            << "  My Project  "
            << "my project.prj" << QStringList({"alpha", "my project"}) << "my project";
        QTest::newRow("existing name in capitals") << "ALPHA"
                                                   << "" << QStringList({"alpha"}) << "alpha";
        QTest::newRow("a name with a dot is never listed")
            << "beta.2"
            << "beta.2.prj" << QStringList({"alpha"}) << "alpha";
        QTest::newRow("cancelled") << ""
                                   << "" << QStringList({"alpha"}) << "alpha";
    }
    void newProject() {
        QFETCH(QString, typed);
        QFETCH(QString, created);
        QFETCH(QStringList, entries);
        QFETCH(QString, selected);
        ProgramFolder prog;
        WriteFile(prog / "alpha.prj", "EXE=a\r\n");
        TestForm form(prog.program);
        QCOMPARE(form.SelectedEntry(), QStringLiteral("alpha"));
        form.SetScript("EXE=edited");
        form.names = {typed.toStdString()};
        form.loads = 0;
        form.Get<QPushButton>("btnNew")->click();
        // A cancelled question must not touch the editor. In the other rows the window saves and
        // loads once, even for "ALPHA", which is already the selected project.
        QCOMPARE(form.loads, typed.isEmpty() ? 0 : 1);  // one reload, or none
        QCOMPARE(form.Entries(), entries);
        QCOMPARE(form.SelectedEntry(), selected);
        QCOMPARE(form.Label(), "Current project: " + selected);
        if (!created.isEmpty())
            QCOMPARE(ReadFile(prog / created.toStdString()), std::optional<std::string>(""));
        // The previous project's edits reached its file unless nothing was reloaded.
        QCOMPARE(ReadFile(prog / "alpha.prj"),
                 std::optional<std::string>(typed.isEmpty() ? "EXE=a\r\n" : "EXE=edited"));
        QVERIFY(form.errors.isEmpty());
        QVERIFY(form.messages.empty());
    }

    // With no projects there is no entry that could handle a key, so the list itself has to react
    // to Insert, and the first project made is selected at once.
    void insertKeyAsksForANameEvenWithoutProjects() {
        ProgramFolder prog;
        TestForm form(prog.program);
        form.names = {"first"};
        form.List()->setFocus();
        QTest::keyClick(form.List(), Qt::Key_Insert);
        QCOMPARE(form.Entries(), QStringList({"first"}));
        QCOMPARE(form.Label(), QStringLiteral("Current project: first"));
    }

    // An entry is the file name without a ".prj" ending in lower case, and loading adds ".prj"
    // again. So "Demo.PRJ" keeps its ending and leads to Demo.PRJ.prj, the folder old.prj is
    // listed as old, and ".prj", which has no name before the ending, is left out.
    void oddProjectFiles() {
        ProgramFolder prog;
        WriteFile(prog / "Demo.PRJ", "EXE=demo\r\n");
        fs::create_directories(prog / "old.prj");
        WriteFile(prog / ".prj", "hidden");
        WriteFile(prog / "zeta.prj", "EXE=z\r\n");
        TestForm form(prog.program);
        QCOMPARE(form.Entries(), QStringList({"Demo.PRJ", "old", "zeta"}));
        // Demo.PRJ loads from Demo.PRJ.prj, which does not exist: an empty editor.
        QCOMPARE(form.SelectedEntry(), QStringLiteral("Demo.PRJ"));
        QCOMPARE(form.Editor()->toPlainText(), QString());
        form.SetScript("EXE=new");
        form.ClickEntry(1);  // old: the edits go to Demo.PRJ.prj, the folder empties the editor
        QCOMPARE(ReadFile(prog / "Demo.PRJ.prj"), std::optional<std::string>("EXE=new"));
        QCOMPARE(ReadFile(prog / "Demo.PRJ"), std::optional<std::string>("EXE=demo\r\n"));
        QCOMPARE(form.Editor()->toPlainText(), QString());
        form.SetScript("EXE=lost");
        // Leaving an entry saves its text first. old.prj is a folder, so that save fails, the
        // error has to name the path, and the folder must still be there afterwards.
        form.ClickEntry(2);  // saving into the folder old.prj fails
        QCOMPARE(form.errors.size(), 1);
        QVERIFY2(form.errors.front().contains("old.prj"), qPrintable(form.errors.front()));
        QVERIFY(fs::is_directory(prog / "old.prj"));
    }

    void lastProjectFromTheIni() {
        ProgramFolder prog;
        WriteFile(prog / "alpha.prj", "EXE=a\r\n");
        WriteFile(prog / "demo.prj", "EXE=d\r\nINPUT=x\r\n");
        // The stored name is matched without the blanks around it and without regard to case, so "
        // DEMO  " finds demo. The label shows the name as stored, which is why the test looks for
        // DEMO there.
        WriteFile(prog.ini, "[General]\nLastProject=  DEMO  \n");
        TestForm form(prog.program);
        QCOMPARE(form.SelectedEntry(), QStringLiteral("demo"));
        QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=d\nINPUT=x\n"));
        // The widget holds lines that end in LF, while EditorText() gives the form that goes to
        // the file, with CR LF.
        QCOMPARE(form.EditorText(), std::string("EXE=d\r\nINPUT=x\r\n"));
        QVERIFY(form.Label().startsWith(QStringLiteral("Current project: ")));
        QVERIFY(form.Label().contains(QStringLiteral("DEMO")));
    }

    void clickLoadsOnceAndReloadsTheSelectedEntry() {
        ProgramFolder prog;
        WriteFile(prog / "alpha.prj", "EXE=a\r\n");
        WriteFile(prog / "beta.prj", "EXE=b\r\n");
        TestForm form(prog.program);
        form.loads = 0;  // the start-up load ran before TestForm existed
        form.SetScript("EXE=a2");
        form.ClickEntry(1);
        QCOMPARE(form.loads, 1);  // a click on a new entry loads it once
        QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=b\n"));
        QCOMPARE(ReadFile(prog / "alpha.prj"), std::optional<std::string>("EXE=a2"));
        // The text has no line break at its end and comes back from the file the same way, so
        // saving adds none.
        form.SetScript("EXE=b2");
        form.ClickEntry(1);  // again: saved and loaded again
        QCOMPARE(form.loads, 2);
        QCOMPARE(ReadFile(prog / "beta.prj"), std::optional<std::string>("EXE=b2"));
        QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=b2"));
        // Keys select too.
        form.List()->setFocus();
        QTest::keyClick(form.List(), Qt::Key_Up);
        QCOMPARE(form.loads, 3);
        QCOMPARE(form.SelectedEntry(), QStringLiteral("alpha"));
        QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=a2"));
        QCOMPARE(prog.Ini("LastProject"), std::string("alpha"));
    }

    void onlyTheLeftButtonSelects_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::newRow("right") << Qt::RightButton;
        QTest::newRow("middle") << Qt::MiddleButton;
    }
    void onlyTheLeftButtonSelects() {
        QFETCH(Qt::MouseButton, button);
        ProgramFolder prog;
        WriteFile(prog / "alpha.prj", "EXE=a\r\n");
        WriteFile(prog / "beta.prj", "EXE=b\r\n");
        WriteFile(prog.ini, "[General]\nLastProject=alpha\n");
        TestForm form(prog.program);
        form.loads = 0;
        form.SetScript("EXE=edited");
        QListWidget* list = form.List();
        // Row 1 checks that the button does not select another entry, row 0 that it does not
        // reload the selected one. A reload would first save "EXE=edited" and count as a load, so
        // loads must stay at 0. Double clicks are sent too, because they arrive as separate
        // events.
        for (int row : {1, 0}) {  // another entry, and the selected one (no reload either)
            const QPoint at = list->visualItemRect(list->item(row)).center();
            QTest::mouseClick(list->viewport(), button, {}, at);
            QTest::mouseDClick(list->viewport(), button, {}, at);
            QCOMPARE(form.SelectedEntry(), QStringLiteral("alpha"));
            QCOMPARE(form.loads, 0);
        }
        QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=edited"));
        QCOMPARE(prog.Ini("LastProject"), std::string("alpha"));
        form.ClickEntry(1);  // the left button still does
        QCOMPARE(form.SelectedEntry(), QStringLiteral("beta"));
        QCOMPARE(form.loads, 1);
    }

    void editorKeepsTheBytes_data() {
        // The first column is the file on disk, the second what loading and saving make of it. In
        // the first row three different line ends each become one CR LF, and the CR LF already
        // there is not doubled. The byte E9 followed by CR is not valid UTF-8, so that file must
        // come back byte for byte. In new rows, watch for a hex digit right after a \x escape: C++
        // reads it as part of the escape.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("LF and CR become CR LF")
            << QByteArray("a\nb\rc\r\n") << QByteArray("a\r\nb\r\nc\r\n");
        QTest::newRow("UTF-8 and a no-break space")
            << QByteArray("Q=caf\xc3\xa9\xc2\xa0!") << QByteArray("Q=caf\xc3\xa9\xc2\xa0!");
        QTest::newRow("byte-order mark kept")
            << QByteArray("\xef\xbb\xbfX=1") << QByteArray("\xef\xbb\xbfX=1");
        QTest::newRow("not UTF-8: bytes kept")
            << QByteArray("Q=caf\xe9\r\n") << QByteArray("Q=caf\xe9\r\n");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void editorKeepsTheBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, saved);
        ProgramFolder prog;
        WriteFile(prog / "a.prj", bytes.toStdString());
        {
            // Nothing is typed. The test relies on shut-down saving the editor's text, so the
            // block has to end before the file is read.
            TestForm form(prog.program);
            QCOMPARE(form.SelectedEntry(), QStringLiteral("a"));
        }  // shut-down saves the editor
        QCOMPARE(ReadFile(prog / "a.prj"), std::optional<std::string>(saved.toStdString()));
    }

    void deleteProject_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("by_key");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("confirmed") << true << true << false << true;
        QTest::newRow("declined") << true << false << false << false;
        QTest::newRow("without confirmation") << false << false << false << true;
        QTest::newRow("Delete key") << true << true << true << true;
    }
    void deleteProject() {
        QFETCH(bool, confirm);
        QFETCH(bool, answer);
        QFETCH(bool, by_key);
        QFETCH(bool, deleted);
        ProgramFolder prog;
        WriteFile(prog / "alpha.prj", "EXE=a\r\n");
        WriteFile(prog / "beta.prj", "EXE=b\r\n");
        WriteFile(prog.ini, "[General]\nLastProject=beta\n");
        TestForm form(prog.program);
        // The confirmation is on by default, so one toggle switches it off.
        if (!confirm) form.Action("mnuConfirmD")->trigger();
        form.delete_answer = answer;
        // Text that was not saved when the project is deleted. It must not bring beta.prj back
        // and, as the last check shows, must not be saved into alpha, which is selected next. When
        // the question is declined it stays in the editor.
        form.SetScript("EXE=discarded");
        if (by_key) {
            form.List()->setFocus();
            QTest::keyClick(form.List(), Qt::Key_Delete);
        } else {
            form.Get<QPushButton>("btnDelete")->click();
        }
        if (confirm) {
            QCOMPARE(form.delete_questions,
                     std::vector<std::string>{"Are you sure you want to delete project: beta"});
        } else {
            QVERIFY(form.delete_questions.empty());
        }
        QCOMPARE(fs::exists(prog / "beta.prj"), !deleted);
        if (deleted) {
            QCOMPARE(form.Entries(), QStringList({"alpha"}));
            QCOMPARE(form.SelectedEntry(), QStringLiteral("alpha"));
            QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=a\n"));
        } else {
            QCOMPARE(form.SelectedEntry(), QStringLiteral("beta"));
            QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=discarded"));
        }
        QCOMPARE(ReadFile(prog / "alpha.prj"), std::optional<std::string>("EXE=a\r\n"));
    }

    void deletingTheLastProjectKeepsTheEditor() {
        ProgramFolder prog;
        WriteFile(prog / "only.prj", "EXE=o\r\n");
        {
            TestForm form(prog.program);
            form.delete_answer = true;
            form.Get<QPushButton>("btnDelete")->click();
            QVERIFY(!fs::exists(prog / "only.prj"));
            // With no project left there is nothing to load, so the editor and the label keep the
            // deleted project's content. The list is the sign that no project is current, and
            // shut-down must not write the text back.
            QCOMPARE(form.List()->count(), 0);
            QCOMPARE(form.Editor()->toPlainText(), QStringLiteral("EXE=o\n"));
            QCOMPARE(form.Label(), QStringLiteral("Current project: only"));
            // Delete with nothing selected does nothing.
            form.List()->setFocus();
            QTest::keyClick(form.List(), Qt::Key_Delete);
            QCOMPARE(form.delete_questions.size(), std::size_t{1});
        }
        QVERIFY(!fs::exists(prog / "only.prj"));  // nothing saved at shut-down
    }

    void unableToDeleteShowsTheMessage() {
        ProgramFolder prog;
        // A folder named like a project is listed but cannot be deleted as a file. The entry has
        // to stay in the list, and the message goes through ShowMessage, not ShowError.
        fs::create_directories(prog / "old.prj");
        TestForm form(prog.program);
        form.delete_answer = true;
        form.Get<QPushButton>("btnDelete")->click();
        QCOMPARE(form.messages,
                 std::vector<std::string>{"Unable to delete file: " + (prog / "old.prj").string()});
        QCOMPARE(form.Entries(), QStringList({"old"}));
    }

    // --- the boxes themselves -------------------------------------------------------------------

    void realBoxes() {
        // Checks the boxes that the other tests replace. The qualified calls, such as
        // form.TForm1::AskProjectName(), skip TestForm's overrides and run the window's own
        // functions, which open real modal boxes for ModalAnswer to close.
        ProgramFolder prog;
        TestForm form(prog.program);
        {
            QString title, label;
            int max_length = 0;
            ModalAnswer answer([&](QWidget* modal) {
                title = modal->windowTitle();
                label = modal->findChild<QLabel*>()->text();
                auto* edit = modal->findChild<QLineEdit*>();
                max_length = edit->maxLength();
                edit->setText("typed name");
                // Clicks OK by its caption, since the dialog's default or first button need not be
                // it. The typed text must be set before this click closes the dialog.
                for (auto* button : modal->findChildren<QPushButton*>())
                    if (button->text() == "OK") button->click();
            });
            QCOMPARE(form.TForm1::AskProjectName(), std::string("typed name"));
            QCOMPARE(title, QStringLiteral("Enter a New Project Name"));
            QCOMPARE(label, QStringLiteral("Project Name: "));
            QCOMPARE(max_length, 255);
        }
        {
            QString title, default_text, escape_text;
            ModalAnswer answer([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                title = box->windowTitle();
                default_text = box->defaultButton()->text();
                escape_text = qobject_cast<QPushButton*>(box->escapeButton())->text();
                // Closes the box the way Escape would, so the false result shows that backing out
                // of the question counts as No, although Yes is the default button.
                box->escapeButton()->click();
            });
            QVERIFY(!form.TForm1::AskDelete("Are you sure?"));
            QCOMPARE(title, QStringLiteral("Warning"));
            QCOMPARE(default_text, QStringLiteral("&Yes"));
            QCOMPARE(escape_text, QStringLiteral("&No"));
        }
        {
            QString title;
            QStringList buttons;
            ModalAnswer answer([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                title = box->windowTitle();
                for (auto* button : box->buttons()) buttons << button->text();
                box->buttons().front()->click();
            });
            form.TForm1::ShowMessage("Unable to delete file: x");
            QCOMPARE(title, QApplication::applicationName());
            QCOMPARE(buttons, QStringList({"OK"}));
        }
    }

    // --- the editor's aids ----------------------------------------------------------------------

    void contextMenuShowsTheCommandReference() {
        ProgramFolder prog;
        TestForm form(prog.program);
        Seen seen;
        ModalAnswer answer(Acknowledge(seen));
        // A hand-made event goes to the viewport, where a real right click arrives. The command
        // reference is modal, so sendEvent returns only after the waiting answer has closed it.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                                form.Editor()->viewport()->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(form.Editor()->viewport(), &event);
        QVERIFY(answer.Done());
        QCOMPARE(seen.title, QStringLiteral("Project Script Commands"));
        QVERIFY(!seen.centered);
        const QStringList expected = {
            " The Project Script Commands are:",
            " ",
            "   EXE=<name of file to create>",
            "   QUESTION={<prompt>}",
            "   INPUT=<input file to be included in the EXE>",
            " * RUN={NOW}",
            " * SHORTCUT=<ShortcutType>=<shortcut name>",
            " * NEVER=",
            " * HAS={<prompt>}",
            "   OUTPUT=<name to use when writing the INPUT file on the user's system>",
            " ",
            " ShortcutTypes = \"Desktop\", \"Startup\", \"Programs\", \"SendTo\" and \"StartMenu\"",
            " ",
            " All comment lines start with a semi-colon \";\" character.",
            " ",
            " See the \"Readme.txt\" file for details...",
        };
        // The first pass only looks for each line, so a missing one is reported as missing. The
        // second pass checks the order.
        for (const QString& line : expected)
            QVERIFY2(seen.lines.contains(line), qPrintable("missing: " + line));
        // In this order.
        qsizetype at = -1;
        for (const QString& line : expected) {
            // The search starts after the last match because the line " " occurs four times; a
            // search from the top would find the first one again and again. A line that does not
            // follow gives -1 or no later index, and the check below fails.
            const qsizetype next = seen.lines.indexOf(line, at + 1);
            QVERIFY2(next > at, qPrintable("out of order: " + line));
            at = next;
        }
        QVERIFY(QApplication::activePopupWidget() == nullptr);  // no menu opened
    }

    void doubleClickAddsTheLines_data() {
        // A file gives INPUT with its path and OUTPUT with its bare name; a folder gives both with
        // a "/" at the end. For the folder after an output folder, the last OUTPUT that names a
        // folder is /opt/demo/readme.txt. The later "output=t" is a bare name and changes nothing,
        // so docs goes to /opt/demo/docs/.
        QTest::addColumn<QString>("before");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("after");
        QTest::newRow("empty editor") << "" << QStringList{"/data/tools/app.bin"} << ""
                                      << "INPUT=/data/tools/app.bin\nOUTPUT=app.bin";
        QTest::newRow("after a last line") << "EXE=x" << QStringList{"/d/f.txt"} << ""
                                           << "EXE=x\nINPUT=/d/f.txt\nOUTPUT=f.txt";
        QTest::newRow("after a line break") << "EXE=x\n"
                                            << QStringList{"/d/f.txt"} << ""
                                            << "EXE=x\nINPUT=/d/f.txt\nOUTPUT=f.txt";
        QTest::newRow("several files")
            << "EXE=x" << QStringList{"/d/a.bin", "/e/b c.txt"} << ""
            << "EXE=x\nINPUT=/d/a.bin\nOUTPUT=a.bin\nINPUT=/e/b c.txt\nOUTPUT=b c.txt";
        QTest::newRow("a folder") << "EXE=x" << QStringList{} << "/data/build/app"
                                  << "EXE=x\nINPUT=/data/build/app/\nOUTPUT=app/";
        QTest::newRow("a folder given with its separator")
            << "" << QStringList{} << "/data/build/app/"
            << "INPUT=/data/build/app/\nOUTPUT=app/";
        // In the folder where the last OUTPUT put its file, as a file's bare name would be.
        QTest::newRow("a folder after an output folder")
            << "INPUT=r\nOUTPUT=/opt/demo/readme.txt\n; c\nINPUT=s\noutput=t" << QStringList{}
            << "/src/docs"
            << "INPUT=r\nOUTPUT=/opt/demo/readme.txt\n; c\nINPUT=s\noutput=t\nINPUT=/src/docs/\n"
               "OUTPUT=/opt/demo/docs/";
        QTest::newRow("cancelled") << "EXE=x" << QStringList{} << ""
                                   << "EXE=x";
    }
    void doubleClickAddsTheLines() {
        QFETCH(QString, before);
        QFETCH(QStringList, files);
        QFETCH(QString, folder);
        QFETCH(QString, after);
        ProgramFolder prog;
        TestForm form(prog.program);
        // Setting the text clears the undo history, so the single undo further down can take back
        // only what the double click added. In the cancelled row there is nothing to undo and the
        // text stays.
        form.SetScript(before);
        form.picks.push_back({files, folder, {}});
        QTest::mouseDClick(form.Editor()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(form.Editor()->toPlainText(), after);
        // The lines are one edit.
        form.Editor()->undo();
        QCOMPARE(form.Editor()->toPlainText(), before);
    }

    void theWindowsOwnPicker_data() {
        QTest::addColumn<int>("item");  // 1: "Add Files...", 2: "Add a Folder..."
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");  // "@" for the folder picked from
        QTest::newRow("files") << 1 << "\"a.txt\" \"b.txt\""
                               << "INPUT=@/a.txt\nOUTPUT=a.txt\nINPUT=@/b.txt\nOUTPUT=b.txt";
        QTest::newRow("a folder") << 2 << "tree"
                                  << "INPUT=@/tree/\nOUTPUT=tree/";
        QTest::newRow("cancelled") << 0 << ""
                                   << "";
    }
    void theWindowsOwnPicker() {
        QFETCH(int, item);
        QFETCH(QString, typed);
        QFETCH(QString, after);
        ProgramFolder prog;
        const fs::path src = prog / "src";
        fs::create_directories(src / "tree");
        WriteFile(src / "a.txt", "a");
        WriteFile(src / "b.txt", "b");
        const QString folder = QString::fromStdString(src.string());
        // Written before the window exists, because it reads the folder to start in from the INI
        // file at start-up.
        pondrel::IniFile(prog.ini.string()).WriteString("General", "LastInputFolder", src.string());
        TestForm form(prog.program);
        // Takes away the picker that TestForm set, so the double click uses the window's own menu
        // and file dialog.
        form.SetInputPicker({});
        // The menu, then the dialog, each answered as it opens.
        QString started_in;
        bool menu_seen = false;
        // ModalAnswer does not fit here: it acts once and on modal widgets, while this test has to
        // answer a popup menu and then a dialog. Both run inside the double click below, so the
        // timer answers them while that call is still waiting.
        QTimer actor;
        actor.setInterval(5);
        QObject::connect(&actor, &QTimer::timeout, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                menu != nullptr && !menu_seen) {
                // Set before the keys are sent, because sending them lets events through, and a
                // second tick would otherwise press the keys again in the same menu.
                menu_seen = true;
                QCOMPARE(menu->actions().size(), 2);
                if (item == 0) {
                    menu->close();
                    return;
                }
                // The menu opens with no entry chosen, so one Down reaches "Add Files..." and two
                // reach "Add a Folder...". The number in the row is also the number of key
                // presses.
                for (int i = 0; i < item; ++i) QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible()) return;
            actor.stop();
            started_in = dialog->directory().absolutePath();
            // This is the name that Qt's own file dialog gives its line edit. A native dialog of
            // the platform would have no such child, so the check fails there instead of typing
            // into nothing.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name != nullptr);
            name->setText(typed);
            // QFileDialog makes accept() protected, while it is public in QDialog. The cast
            // reaches the same virtual function through the base class, so the file dialog's own
            // checks of the typed names still run.
            static_cast<QDialog*>(dialog)->accept();  // as its Open or Choose button
        });
        actor.start();
        form.SetScript("");
        QTest::mouseDClick(form.Editor()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(menu_seen);
        // "@" stands for the temporary source folder, whose path is not known when the rows are
        // written.
        QCOMPARE(form.Editor()->toPlainText(), after.replace("@", folder));
        if (item != 0) {
            QCOMPARE(started_in, folder);
            QCOMPARE(form.PickFolder(), folder);  // where the dialog was at its end
        }
    }

    void pickStartsWhereTheLastOneEnded() {
        ProgramFolder prog;
        {
            TestForm form(prog.program);
            QCOMPARE(form.PickFolder(), QString());
            // The third member of a pick is the folder where the dialog ended. It is kept even for
            // a cancelled pick, so the starts are "", "/a" and "/b/c". The last pick has no end
            // folder and must not clear the stored one, so LastInputFolder is still "/b/c" after
            // it.
            form.picks.push_back({{"/a/f"}, {}, "/a"});
            form.picks.push_back({{}, {}, "/b/c"});  // cancelled, where the dialog was
            form.picks.push_back({});
            for (int i = 0; i < 3; ++i)
                QTest::mouseDClick(form.Editor()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
            QCOMPARE(form.pick_starts, (QStringList{"", "/a", "/b/c"}));
            QCOMPARE(prog.Ini("LastInputFolder"), std::string("/b/c"));
        }
        TestForm again(prog.program);  // the next run starts there too
        QCOMPARE(again.PickFolder(), QStringLiteral("/b/c"));
    }

    // --- the script editor's margin and marks ---------------------------------------------------

    void lineNumbersFollowTheLines_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("digits");
        // An empty text still has one line, so the margin needs room for one digit.
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("9") << 9 << 1;
        QTest::newRow("10") << 10 << 2;
        QTest::newRow("99") << 99 << 2;
        QTest::newRow("100") << 100 << 3;
        QTest::newRow("12345") << 12345 << 5;
    }
    void lineNumbersFollowTheLines() {
        QFETCH(int, lines);
        QFETCH(int, digits);
        ProgramFolder prog;
        TestForm form(prog.program);
        ScriptEditor* editor = form.Script();
        // Measured with the empty editor, so it holds one digit and the fixed padding. The test
        // then checks the growth alone: for 12345 lines that is four more digits, whatever the
        // padding is.
        const int one_digit = editor->LineNumberAreaWidth();
        QStringList text;
        for (int i = 0; i < lines; ++i) text << QStringLiteral("; line %1").arg(i + 1);
        form.SetScript(text.join('\n'));
        const int nine = editor->fontMetrics().horizontalAdvance(QLatin1Char('9'));
        QCOMPARE(editor->LineNumberAreaWidth() - one_digit, (digits - 1) * nine);
        // The margin is that wide, and the text starts right of it.
        QCOMPARE(editor->LineNumberArea()->width(), editor->LineNumberAreaWidth());
        // QRect::right() is the last pixel inside the rectangle, so the text has to start one
        // pixel after it.
        QCOMPARE(editor->viewport()->geometry().left(),
                 editor->LineNumberArea()->geometry().right() + 1);
        // At the top, and at the end: the visible lines' numbers, one after the other.
        for (const bool at_end : {false, true}) {
            editor->GoToLine(at_end ? std::max(lines, 1) : 1);
            // The numbers must run on without a gap and from top to bottom. For the longest text
            // far fewer than 100 may be reported, which shows that a paint does not walk through
            // the whole document.
            const auto shown = editor->ShownNumbers();
            QVERIFY(!shown.empty());
            if (!at_end) QCOMPARE(shown.front().number, 1);
            if (at_end) QCOMPARE(shown.back().number, std::max(lines, 1));
            for (std::size_t i = 1; i < shown.size(); ++i) {
                QCOMPARE(shown[i].number, shown[i - 1].number + 1);
                QVERIFY(shown[i].top > shown[i - 1].top);
            }
            if (lines > 100) QVERIFY(shown.size() < 100);  // only what is visible
        }
    }

    void buildMarksTheNamedLines_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<int>>("marked");
        QTest::addColumn<QStringList>("tips");  // one per marked line
        QTest::newRow("refused") << "; c\nX=1\nINPUT=@/missing\nOUTPUT=m\nQUESTION=a|b"
                                 << QList<int>{2, 3, 5}
                                 << QStringList{"UNRECOGNIZED LINE (#2) \"X=1\"",
                                                "ERROR: Can not find file: @/missing",
                                                "ERROR: A \"|\" can not be stored in a setup "
                                                "file (#5) \"QUESTION=a|b\""};
        QTest::newRow("two lines on one")
            << "INPUT=@/tree/\nRUN=now\nRUN=x\nOUTPUT=t/" << QList<int>{2, 3}
            << QStringList{
                   "ERROR: RUN can not apply to a folder or mask "
                   "INPUT (#2) \"RUN=now\"",
                   "ERROR: RUN can not apply to a folder or mask "
                   "INPUT (#3) \"RUN=x\""};
        QTest::newRow("written") << "EXE=@/s.setup\nINPUT=@/a.txt\nOUTPUT=a" << QList<int>{}
                                 << QStringList{};
        QTest::newRow("a fault about no line") << "EXE=@/s.setup" << QList<int>{} << QStringList{};
    }
    void buildMarksTheNamedLines() {
        QFETCH(QString, script);
        QFETCH(QList<int>, marked);
        QFETCH(QStringList, tips);
        ProgramFolder prog;
        fs::create_directories(prog / "tree");
        WriteFile(prog / "tree/x.txt", "x");
        WriteFile(prog / "a.txt", "a");
        const QString folder = QString::fromStdString(prog.folder.string());
        TestForm form(prog.program);
        // A refused build first: the marks of the next build replace its marks.
        form.SetScript("X=1");
        QVERIFY(form.Create());
        QCOMPARE(form.Script()->MarkedLines(), std::vector<int>{1});
        form.SetScript(script.replace("@", folder));
        QVERIFY(form.Create());
        QCOMPARE(form.Script()->MarkedLines(), std::vector<int>(marked.begin(), marked.end()));
        const QStringList log = form.Log()->toPlainText().split('\n');
        for (qsizetype i = 0; i < marked.size(); ++i) {
            const QString tip = tips[i].replace("@", folder);
            QCOMPARE(form.Script()->MarkText(marked[i]), tip);
            // The log is split into lines, so this looks for a whole line equal to the mark's
            // text. A mark and its log message must not differ in wording.
            QVERIFY(log.contains(tip));
        }
    }

    void clickOnALogLineMovesTheCursor_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("log_line");
        QTest::addColumn<int>("inserted");  // lines put before the first after the build
        QTest::addColumn<int>("cursor_line");
        const QString two = "EXE=s\n; ok\nX=1\n; x\nY=2\nOUTPUT=a";
        QTest::newRow("first") << two << 0 << 0 << 3;
        QTest::newRow("second") << two << 1 << 0 << 5;
        QTest::newRow("after an edit above") << two << 1 << 2 << 7;
        QTest::newRow("a line that names none") << "; a\n; b\nX=1" << 1 << 0 << 1;
    }
    void clickOnALogLineMovesTheCursor() {
        QFETCH(QString, script);
        QFETCH(int, log_line);
        QFETCH(int, inserted);
        QFETCH(int, cursor_line);
        ProgramFolder prog;
        TestForm form(prog.program);
        form.SetScript(script);
        QVERIFY(form.Create());
        QTextCursor top(form.Editor()->document());
        // Inserted after the build, so the log still carries the old numbers in its text. A jump
        // that read the number from the log would land two lines too high.
        for (int i = 0; i < inserted; ++i) top.insertText("; new\n");
        form.Editor()->moveCursor(QTextCursor::Start);
        const QTextBlock block = form.Log()->document()->findBlockByNumber(log_line);
        QVERIFY(block.isValid());
        // The cursor's rectangle at the start of the block gives the row's height and left edge.
        // The two pixels to the right put the click on the text.
        const QPoint at = form.Log()->cursorRect(QTextCursor(block)).center() + QPoint(2, 0);
        QTest::mouseClick(form.Log()->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(form.Editor()->textCursor().blockNumber() + 1, cursor_line);
        QCOMPARE(form.Editor()->textCursor().positionInBlock(), 0);
    }

    void logLinesWithBreaksKeepTheirLines() {
        // A name with line breaks is several blocks of the log: each of them leads to its line.
        ProgramFolder prog;
        fs::create_directories(prog / "odd");
        WriteFile(prog / "odd/f", "f");
        // A FIFO is neither a file nor a folder, so the build warns about it by name. The name
        // holds a CR, an LF and a paragraph separator (U+2029), and the log's document starts a
        // new block at each, so three breaks make four blocks.
        QCOMPARE(::mkfifo((prog / "odd/p\rq\nr\xE2\x80\xA9s").c_str(), 0600), 0);
        TestForm form(prog.program);
        form.SetScript(
            QString::fromStdString("INPUT=" + (prog / "odd/").string() + "\nOUTPUT=o/\nX=1"));
        QVERIFY(form.Create());
        const QTextDocument* log = form.Log()->document();
        QCOMPARE(log->blockCount(), 5);  // the warning in four blocks, then line 3's fault
        for (int block = 0; block < log->blockCount(); ++block) {
            form.Editor()->moveCursor(QTextCursor::End);
            const QPoint at =
                form.Log()->cursorRect(QTextCursor(log->findBlockByNumber(block))).center();
            QTest::mouseClick(form.Log()->viewport(), Qt::LeftButton, {}, at);
            QCOMPARE(form.Editor()->textCursor().blockNumber() + 1, block < 4 ? 1 : 3);
        }
    }

    // --- the check while typing ----------------------------------------------------------------

    void liveCheckMarksTheFaultyLines_data() {
        // The rows run without a press of the button, so the check has to find the same faults as
        // a build with none of its effects: no question about the existing old.setup, no s.setup
        // on the disk and nothing in the log. The end of the test checks these for each row.
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<int>>("marked");
        QTest::addColumn<QStringList>("tips");
        QTest::newRow("unrecognised")
            << "; c\nX=1" << QList<int>{2} << QStringList{"UNRECOGNIZED LINE (#2) \"X=1\""};
        // The existing setup file raises no question, and nothing is written.
        QTest::newRow("no question, no writing")
            << "EXE=@/old.setup\nINPUT=@/missing\nOUTPUT=m\nINPUT=@/a.txt\nOUTPUT=a"
            << QList<int>{2} << QStringList{"ERROR: Can not find file: @/missing"};
        QTest::newRow("folder entry")
            << "INPUT=@/tree/\nSHORTCUT=desktop=D\nOUTPUT=t" << QList<int>{2, 3}
            << QStringList{
                   "ERROR: SHORTCUT can not apply to a folder "
                   "or mask INPUT (#2) \"SHORTCUT=desktop=D\"",
                   "ERROR: The OUTPUT of a folder or mask "
                   "INPUT must name a folder, ending in \"/\" "
                   "or \"\\\" (#3) \"OUTPUT=t\""};
        // Shown as it is, not as markup.
        QTest::newRow("a name like markup")
            << "INPUT=@/<b>x</b><img src=\"a.txt\">\nOUTPUT=b" << QList<int>{1}
            << QStringList{"ERROR: Can not find file: @/<b>x</b><img src=\"a.txt\">"};
        QTest::newRow("sound") << "EXE=@/s.setup\nINPUT=@/a.txt\nOUTPUT=a" << QList<int>{}
                               << QStringList{};
    }
    void liveCheckMarksTheFaultyLines() {
        QFETCH(QString, script);
        QFETCH(QList<int>, marked);
        QFETCH(QStringList, tips);
        ProgramFolder prog;
        fs::create_directories(prog / "tree");
        WriteFile(prog / "tree/x.txt", "x");
        WriteFile(prog / "a.txt", "a");
        WriteFile(prog / "old.setup", "old");
        const QString folder = QString::fromStdString(prog.folder.string());
        TestForm form(prog.program);
        // A short delay keeps the test quick. The check waits for typing to pause, so the marks
        // come a little after the last key, and the test has to wait for them.
        form.SetLiveCheckDelay(20);
        ScriptEditor* editor = form.Script();
        // Typed: an unknown line, marked after the delay.
        QSignalSpy shown(&form, &TForm1::LiveCheckShown);
        editor->setFocus();
        QTest::keyClicks(editor, "Z=9");
        QTRY_COMPARE_WITH_TIMEOUT(editor->MarkedLines(), std::vector<int>{1}, 10000);
        QCOMPARE(editor->MarkText(1), QStringLiteral("UNRECOGNIZED LINE (#1) \"Z=9\""));
        // Then the row's text.
        shown.clear();
        form.SetScript(script.replace("@", folder));
        // Waits for the check of the row's text to be shown. Looking at the marks alone would not
        // do for the row without faults, where no marks could also mean that no check has run yet.
        QVERIFY(shown.wait(10000));
        QCOMPARE(editor->MarkedLines(), std::vector<int>(marked.begin(), marked.end()));
        for (qsizetype i = 0; i < marked.size(); ++i) {
            const QString tip = tips[i].replace("@", folder);
            QCOMPARE(editor->MarkText(marked[i]), tip);
            // The tooltip over the line shows it.
            const QTextBlock block = editor->document()->findBlockByNumber(marked[i] - 1);
            const QPoint at = editor->cursorRect(QTextCursor(block)).center() + QPoint(4, 0);
            // Sends the tooltip request directly, since moving the pointer and waiting for the
            // system's delay would be slow and unreliable on the offscreen platform.
            QHelpEvent help(QEvent::ToolTip, at, editor->viewport()->mapToGlobal(at));
            QApplication::sendEvent(editor->viewport(), &help);
            // A tooltip that looks like HTML is drawn as HTML, so the text is expected in its
            // escaped form. Without that the name "<b>x</b>" would lose its tags and the img tag
            // would try to load a picture.
            QTRY_COMPARE(QToolTip::text(), Qt::convertFromPlainText(tip, Qt::WhiteSpacePre));
            QToolTip::hideText();
            // The old tooltip has to be gone before the margin is asked; both show the same text,
            // and a leftover would make the second check pass by itself.
            QTRY_VERIFY(QToolTip::text().isEmpty());
            // And over its number in the margin.
            const QPoint number(editor->LineNumberArea()->width() / 2, at.y());
            QHelpEvent margin_help(QEvent::ToolTip, number,
                                   editor->LineNumberArea()->mapToGlobal(number));
            QApplication::sendEvent(editor->LineNumberArea(), &margin_help);
            QTRY_COMPARE(QToolTip::text(), Qt::convertFromPlainText(tip, Qt::WhiteSpacePre));
            QToolTip::hideText();
        }
        QVERIFY(form.replace_questions.empty());
        QCOMPARE(ReadFile(prog / "old.setup"), std::optional<std::string>("old"));
        QVERIFY(!fs::exists(prog / "s.setup"));
        QCOMPARE(form.Log()->toPlainText(), QString());  // the build log is the build's
    }

    void liveCheckOfAnOlderTextIsDropped() {
        ProgramFolder prog;
        TestForm form(prog.program);
        // A minute is longer than the test runs, so no check starts by itself and each result can
        // be traced to a CheckScriptNow call.
        form.SetLiveCheckDelay(60000);  // only when asked
        ScriptEditor* editor = form.Script();
        QSignalSpy shown(&form, &TForm1::LiveCheckShown);
        form.SetScript("X=1");
        form.CheckScriptNow();
        form.SetScript("; c\nY=2");  // before the check of "X=1" is shown
        // Gives the check of "X=1" time to finish and deliver. Its result belongs to a text that
        // has been replaced, so it must be dropped without the signal and without a mark.
        QTest::qWait(300);
        QCOMPARE(shown.count(), 0);
        QVERIFY(editor->MarkedLines().empty());
        form.CheckScriptNow();
        QVERIFY(shown.wait(10000));
        QCOMPARE(editor->MarkedLines(), std::vector<int>{2});
        // An edit above moves the marks with their lines at once; the check of the new text
        // puts them where they are, so nothing changes.
        QTextCursor(editor->document()).insertText("; new\n");
        QCOMPARE(editor->MarkedLines(), std::vector<int>{3});
        QTest::qWait(50);  // the edit's own paint
        // Made after the wait, so the repaint caused by inserting the line is not counted. From
        // here a paint could come only from the marks being set again, and since they do not
        // change there must be none.
        PaintCounter paints(editor->viewport());
        form.CheckScriptNow();
        QVERIFY(shown.wait(10000));
        QCOMPARE(editor->MarkedLines(), std::vector<int>{3});
        QCOMPARE(editor->MarkText(3), QStringLiteral("UNRECOGNIZED LINE (#3) \"Y=2\""));
        // Three checks were started, but only the second and the third were shown.
        QCOMPARE(shown.count(), 2);
        QCOMPARE(paints.count, 0);
    }

    void aLoadedProjectShowsOnlyItsOwnMarks() {
        ProgramFolder prog;
        WriteFile(prog / "a.prj", "X=1\r\n");
        WriteFile(prog / "b.prj", "; ok\r\n; ok\r\nY=2\r\n");
        TestForm form(prog.program);
        form.SetLiveCheckDelay(20);
        ScriptEditor* editor = form.Script();
        QCOMPARE(form.SelectedEntry(), QStringLiteral("a"));
        QTRY_COMPARE_WITH_TIMEOUT(editor->MarkedLines(), std::vector<int>{1}, 10000);
        QVERIFY(form.Create());
        form.ClickEntry(1);
        QCOMPARE(form.SelectedEntry(), QStringLiteral("b"));
        QVERIFY(editor->MarkedLines().empty());  // nothing of a's text on b's
        // a's log line no longer leads anywhere in b.
        form.Editor()->moveCursor(QTextCursor::End);
        // Remembers the place so that the click on the old log line can be shown not to move the
        // cursor at all, not even within the line.
        const int end = form.Editor()->textCursor().position();
        const QTextBlock first = form.Log()->document()->firstBlock();
        QTest::mouseClick(form.Log()->viewport(), Qt::LeftButton, {},
                          form.Log()->cursorRect(QTextCursor(first)).center());
        QCOMPARE(form.Editor()->textCursor().position(), end);
        QTRY_COMPARE_WITH_TIMEOUT(editor->MarkedLines(), std::vector<int>{3}, 10000);
    }

    void everyLineIsOneBlock() {
        // The check's line numbers are the margin's: no line separator inside a block.
        ProgramFolder prog;
        TestForm form(prog.program);
        form.SetLiveCheckDelay(20);
        QPlainTextEdit* editor = form.Editor();
        editor->setFocus();
        QTest::keyClicks(editor, "; a");
        // A plain text edit answers Shift+Return with a line separator (U+2028) inside the same
        // block. The script's reader would see two lines where the margin counts one, so the
        // editor has to start a new block.
        QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(editor, "X=1");
        // The pasted text has both kinds of break. Together with the typed part the lines are ";
        // a", "X=1", "; b" and "Y=2": four blocks, with the faults on 2 and 4.
        QApplication::clipboard()->setText(QStringLiteral("\n; b") + QChar::LineSeparator + "Y=2");
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(editor->blockCount(), 4);
        QTRY_COMPARE_WITH_TIMEOUT(form.Script()->MarkedLines(), (std::vector<int>{2, 4}), 10000);
        QCOMPARE(form.Script()->MarkText(4), QStringLiteral("UNRECOGNIZED LINE (#4) \"Y=2\""));
        // A project file's line separator too.
        form.SetEditorText("; a\xE2\x80\xA8X=1\r\n");
        QCOMPARE(editor->blockCount(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(form.Script()->MarkedLines(), std::vector<int>{2}, 10000);
    }

    void editorKeysStayWithMarks() {
        ProgramFolder prog;
        TestForm form(prog.program);
        form.SetLiveCheckDelay(0);
        QPlainTextEdit* editor = form.Editor();
        editor->setFocus();
        QTest::keyClicks(editor, "X=1");
        // Taken before the marks appear. If marking a line counted as an edit, this number would
        // grow and the first undo would take back a mark instead of the user's text.
        const int steps = editor->document()->availableUndoSteps();
        QTRY_COMPARE_WITH_TIMEOUT(form.Script()->MarkedLines(), std::vector<int>{1}, 10000);
        QCOMPARE(editor->document()->availableUndoSteps(), steps);  // marks are no edit
        // Select all, copy, go to the end and paste doubles the text, and one undo removes the
        // pasted half. This shows that marks change neither the selection, the clipboard nor the
        // grouping of edits.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(editor->toPlainText(), QStringLiteral("X=1X=1"));
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor->toPlainText(), QStringLiteral("X=1"));
    }

    // --- builds from the window -----------------------------------------------------------------

    void buildEqualsTheCommandLineBuild() {
        ProgramFolder prog;
        const fs::path work = prog.folder.parent_path() / "work";
        fs::create_directories(work);
        std::string text;
        // The repeated lines make an input that compresses well, while small.txt has four bytes.
        // The two builds are thus compared for quite different inputs.
        for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 37) + " of the input\n";
        WriteFile(work / "big.txt", text);
        WriteFile(work / "small.txt", "tiny");
        std::string script = "EXE=" + (work / "out.setup").string() +
                             "\r\nQUESTION=Install it?\r\nINPUT=" + (work / "big.txt").string() +
                             "\r\nRUN=now\r\nSHORTCUT=desktop=Big\r\nOUTPUT=/opt/x/big.txt"
                             "\r\nINPUT=small.txt\r\nHAS=\r\nOUTPUT=small.txt\r\n";
        // Enough files for the log to reach the window over several frames.
        for (int i = 0; i < 300; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            // The content is up to 49 equal letters and then a part of the common text that grows
            // by 7 bytes per file. File 0 gets neither and is empty, which covers an input without
            // data.
            WriteFile(work / name, std::string(static_cast<std::size_t>(i % 50), 'a' + i % 26) +
                                       text.substr(0, static_cast<std::size_t>(i) * 7));
            script += "INPUT=" + name + "\r\n" + (i % 3 == 0 ? "RUN=\r\n" : "") + "OUTPUT=d/" +
                      name + "\r\n";
        }
        WriteFile(prog / "p.prj", script);
        const QString cwd = QDir::currentPath();
        // The small inputs have relative paths, which are looked up from the current folder. The
        // command-line build below gets the same working folder, and the old one is put back once
        // the window is gone.
        QDir::setCurrent(QString::fromStdString(work.string()));  // relative INPUT paths
        QString window_log;
        {
            TestForm form(prog.program);
            QVERIFY(form.Create());
            window_log = form.Log()->toPlainText();
            QVERIFY(form.isVisible());  // Exit after one is off
            QCOMPARE(form.Get<TGauge>("Gauge1")->Progress(), 0);
            QVERIFY(form.errors.isEmpty());
        }
        QDir::setCurrent(cwd);
        QVERIFY2(window_log.endsWith("Done"), qPrintable(window_log));
        // Moves the window's result away before the second build, which writes to the same EXE
        // path. It then finds no file there and the two results can be compared.
        fs::rename(work / "out.setup", work / "window.setup");

        QProcess pondrelc;
        pondrelc.setWorkingDirectory(QString::fromStdString(work.string()));
        pondrelc.start(PONDRELC_PATH, {"build", "--header",
                                       QString::fromStdString((prog / "Pondrel.hdr").string()),
                                       QString::fromStdString((prog / "p.prj").string())});
        QVERIFY(pondrelc.waitForFinished(60000));
        QCOMPARE(pondrelc.exitCode(), 0);
        // The command line ends its log with a line break that the window's log does not have, so
        // it is trimmed before the two are compared in full.
        const QString cli_log = QString::fromUtf8(pondrelc.readAllStandardOutput()).trimmed();
        QCOMPARE(window_log, cli_log);
        const auto window_bytes = ReadFile(work / "window.setup");
        QVERIFY(window_bytes.has_value());
        QVERIFY(window_bytes->starts_with(kHeaderBytes));
        QCOMPARE(window_bytes, ReadFile(work / "out.setup"));
    }

    void windowStaysAliveAndRefusesInputDuringABuild() {
        // The build is held up at its first write until the test lets it go.
        ProgramFolder prog;
        WriteFile(prog / "alpha.prj", "");
        WriteFile(prog / "p.prj", "");
        WriteFile(prog.ini, "[General]\nLastProject=p\n");
        WriteFile(prog / "in.txt", "the one input of the setup file\n");
        const fs::path setup = prog / "s.setup";
        // Declared before the form, and the release guard after it. Objects go in reverse order:
        // first the guard lets the build run, then the form waits for it to end, and only then
        // does the gate go. In another order a failed check could leave the build waiting on the
        // gate or using it after its end.
        BuildGate gate;
        TestForm form(prog.program);
        form.gate = &gate;
        // Before the window goes, so that a failing test lets the build end.
        const auto release = qScopeGuard([&] { gate.Release(); });
        const QString script = QString::fromStdString(
            "EXE=" + setup.string() + "\nINPUT=" + (prog / "in.txt").string() + "\nOUTPUT=in");
        form.SetScript(script);
        PaintCounter log_paints(form.Log()->viewport());
        PaintCounter editor_paints(form.Editor()->viewport());
        QSignalSpy ended(&form, &TForm1::BuildEnded);
        auto* create = form.Get<QPushButton>("btnCreate");

        QTest::mouseClick(create, Qt::LeftButton);
        QVERIFY(form.Building());
        QVERIFY(QApplication::overrideCursor() != nullptr);
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // The build is held; what it logged so far is shown, and the window paints.
        QTRY_VERIFY(gate.Holding());
        QTRY_VERIFY(form.Log()->toPlainText().startsWith("Creating setup file: "));
        QTRY_VERIFY(log_paints.count > 0);
        // Compares with the count before the update, as the editor may have painted earlier. A new
        // paint shows that the window's event loop still runs while the build is held.
        const int painted = editor_paints.count;
        form.Editor()->viewport()->update();
        QTRY_VERIFY(editor_paints.count > painted);

        // Input is refused, and not kept for afterwards.
        QTest::mouseClick(create, Qt::LeftButton);
        // Mouse, keys, a menu shortcut and the window's own close are tried in turn, since they
        // reach the window by different ways. Each of them would leave a trace: a second build,
        // another selection, changed text or a hidden window.
        QTest::keyClick(create, Qt::Key_Space);
        form.ClickEntry(0);  // alpha
        form.List()->setFocus();
        QTest::keyClick(form.List(), Qt::Key_Up);
        QTest::keyClicks(form.Editor(), "typed");
        QTest::keyClick(&form, Qt::Key_F, Qt::AltModifier);
        form.close();
        // Lets queued events be handled while the build is still held, so that input which was
        // merely postponed would show now.
        QTest::qWait(50);
        QVERIFY(form.Building());
        QVERIFY(form.isVisible());
        QCOMPARE(ended.count(), 0);
        QCOMPARE(form.SelectedEntry(), QStringLiteral("p"));
        QCOMPARE(form.Editor()->toPlainText(), script);

        gate.Release();
        QVERIFY(ended.wait(60000));
        // Time for input that was kept back to be replayed after the build. The checks that follow
        // would then find a second BuildEnded, a second "Creating setup file: " line or a changed
        // editor.
        QTest::qWait(100);
        QCOMPARE(ended.count(), 1);  // no second build: it would also have asked about s.setup
        QVERIFY(form.replace_questions.empty());
        const QString log = form.Log()->toPlainText();
        QVERIFY2(log.endsWith("\nDone"), qPrintable(log));
        QCOMPARE(log.count("Creating setup file: "), 1);
        QVERIFY(ReadFile(setup).value_or("").starts_with(kHeaderBytes));
        QVERIFY(form.isVisible());
        QCOMPARE(form.SelectedEntry(), QStringLiteral("p"));
        QCOMPARE(form.Editor()->toPlainText(), script);
        QVERIFY(QApplication::overrideCursor() == nullptr);
        QVERIFY(form.errors.isEmpty());
        // The window takes input again.
        form.ClickEntry(0);
        QCOMPARE(form.SelectedEntry(), QStringLiteral("alpha"));
    }

    void replaceQuestionIsAskedWhereTheCheckMeetsIt() {
        // A line refused before the EXE line: the question comes after that line is shown, on
        // the window's thread, with the normal cursor; the No stops the check there.
        ProgramFolder prog;
        const fs::path setup = prog / "s.setup";
        WriteFile(setup, "old");
        TestForm form(prog.program);
        form.replace_answer = false;
        // An old text in the log, so that the log recorded at the question also shows that the
        // build cleared it first.
        form.Log()->setPlainText("the last build's log");
        form.SetScript(QString::fromStdString("X=1\nEXE=" + setup.string() + "\nY=2\nOUTPUT=x"));
        QVERIFY(form.Create());
        QCOMPARE(form.replace_questions,
                 std::vector<std::string>{"Are you sure you want to replace:" + setup.string()});
        QCOMPARE(form.log_at_question, QStringList{"UNRECOGNIZED LINE (#1) \"X=1\""});
        QVERIFY(form.question_on_window_thread);
        QVERIFY(!form.question_with_busy_cursor);
        // "Y=2" would be the next fault. It is not in the log, so the No ended the check at the
        // EXE line.
        QCOMPARE(form.Log()->toPlainText(), QStringLiteral("UNRECOGNIZED LINE (#1) \"X=1\""));
        QCOMPARE(ReadFile(setup), std::optional<std::string>("old"));
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void destroyingTheWindowDuringABuildAnswersNo() {
        // The window goes before it could ask: its question is answered No and the build waited
        // for; the editor is saved as at any close.
        ProgramFolder prog;
        WriteFile(prog / "p.prj", "");
        const fs::path setup = prog / "s.setup";
        WriteFile(setup, "old");
        const std::string script = "EXE=" + setup.string() + "\r\nOUTPUT=x";
        {
            TestForm form(prog.program);
            // The editor takes LF line ends, and the project file is written with CR LF. The
            // script is kept in the file's form for the comparison at the end.
            form.SetScript(QString::fromStdString(script).replace("\r\n", "\n"));
            // The click only starts the build. No events are handled before the block ends, so the
            // build's question cannot have been asked by then, and the window goes while it is
            // still open.
            form.Get<QPushButton>("btnCreate")->click();
            QVERIFY(form.Building());
        }
        // replace_answer is still true, so if the question had reached the override the file would
        // have been replaced. That it still holds "old" shows the No given by the closing window.
        QCOMPARE(ReadFile(setup), std::optional<std::string>("old"));
        QCOMPARE(ReadFile(prog / "p.prj"), std::optional<std::string>(script));
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void sampleProjectWritesAWorkingSetupFile() {
        // The sample project as the build generates it, built from a program folder of its own
        // with the real installer stub; only its EXE line is pointed into the temporary folder.
        ProgramFolder prog(false);
        fs::copy_file(fs::path(PONDREL_BIN_DIR) / "Pondrel.hdr", prog / "Pondrel.hdr");
        const auto sample = ReadFile(PONDREL_SAMPLE_PROJECT);
        QVERIFY(sample.has_value());
        QStringList lines = QString::fromStdString(*sample).split("\r\n");
        // Finds the EXE line by its start instead of by a fixed place, so the sample can gain or
        // lose lines above it. -1 means that there is none, and the check then prints the lines it
        // saw.
        qsizetype exe = -1;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith("EXE=")) exe = i;
        QVERIFY2(exe >= 0, qPrintable(lines.join('|')));
        const fs::path setup = prog / "demo-setup";
        lines[exe] = QString::fromStdString("EXE=" + setup.string());
        WriteFile(prog / "demo.prj", lines.join("\r\n").toStdString());
        QString log;
        {
            TestForm form(prog.program);
            QCOMPARE(form.SelectedEntry(), QStringLiteral("demo"));
            QVERIFY(form.Create());
            log = form.Log()->toPlainText();
        }
        QVERIFY2(log.endsWith("Done"), qPrintable(log));
        QVERIFY(log.contains(" Option: Run at end of installation"));
        const fs::path out = prog.folder.parent_path() / "extracted";
        QProcess installer;
        // Runs the setup file that was just written, which works only if the header is the real
        // stub and the data behind it is complete. The files must come out below the folder
        // pondrel-demo and equal the originals.
        installer.start(QString::fromStdString(setup.string()),
                        {"--extract", QString::fromStdString(out.string())});
        QVERIFY(installer.waitForFinished(60000));
        QCOMPARE(installer.exitCode(), 0);
        for (const char* name : {"readme.txt", "welcome.sh"})
            QCOMPARE(ReadFile(out / "pondrel-demo" / name),
                     ReadFile(fs::path(PONDREL_BIN_DIR) / "examples" / name));
    }

    void installedCopyKeepsItsProjectsInTheDataFolder() {
        // An installed tree (the program in bin/, the stub in the installed stub folder, the
        // sample in the sample folder) whose user has no data folder yet.
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const fs::path bin = root / "bin";
        fs::create_directories(bin);
        // The places of the stub and the sample come from the program's own functions, so the test
        // follows the installed layout without repeating it.
        const fs::path stubs = pondrel::InstalledStubFolder(bin);
        fs::create_directories(stubs);
        WriteFile(stubs / "Pondrel.hdr", kHeaderBytes);
        const fs::path sample = pondrel::SampleFolder(bin.string() + "/");
        fs::create_directories(sample / "examples");
        WriteFile(sample / "demo.prj", "EXE=demo-setup\nINPUT=examples/a.txt\nOUTPUT=a.txt\n");
        WriteFile(sample / "examples" / "a.txt", "a");
        const fs::path data = root / "data" / "pondrel";
        // Points the user's data folder into the temporary tree. The guard below removes the
        // variable again, even after a failed check, so that later windows do not use a deleted
        // folder.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root / "data").string()));
        const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
        {
            TestForm form(bin / "pondrel");
            QVERIFY(form.StartedUp());
            QCOMPARE(form.SelectedEntry(), QStringLiteral("demo"));
            QVERIFY(form.Create());
            QVERIFY2(form.Log()->toPlainText().endsWith("Done"),
                     qPrintable(form.Log()->toPlainText()));
            form.names = {"mine"};
            form.btnNewClick();
            QCOMPARE(form.SelectedEntry(), QStringLiteral("mine"));
            QVERIFY(form.errors.isEmpty());
        }
        // The sample's setup file, with the installed stub at its head, in the data folder; the
        // new project and the INI file there too; nothing beside the program.
        const auto setup = ReadFile(data / "demo-setup");
        QVERIFY(setup.has_value());
        QVERIFY(setup->starts_with(kHeaderBytes));
        QCOMPARE(ReadFile(data / "mine.prj"), std::optional<std::string>(""));
        QCOMPARE(pondrel::IniFile((data / "pondrel.ini").string())
                     .ReadString("General", "LastProject", ""),
                 std::string("mine"));
        // The program file itself was not made, so bin must still be empty. A file in it would
        // mean that the program wrote into its installation, where a user often has no right to
        // write.
        QVERIFY(fs::is_empty(bin));
    }

    void buildLogColours_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("red");
        QTest::addColumn<QString>("last_line");
        QTest::newRow("refused") << "X=1" << true << "No input files to process...";
        // The log line stays; the system's reason follows it.
        QTest::newRow("unable") << "EXE=/nonexistent-folder/s\nOUTPUT=x" << true
                                << "Unable to create setup file\n/nonexistent-folder/s: cannot "
                                   "create: No such file or directory";
        QTest::newRow("written") << "EXE=@\nOUTPUT=x" << false << "Done";
    }
    void buildLogColours() {
        QFETCH(QString, script);
        QFETCH(bool, red);
        QFETCH(QString, last_line);
        ProgramFolder prog;
        TestForm form(prog.program);
        // Taken from the application's palette for this kind of widget before a build runs. Read
        // from the log after a refused build it would already be red.
        const QColor window = QApplication::palette(form.Log()).color(QPalette::Base);
        // Reads the palette anew at each call, as it is compared after both builds.
        const auto colours = [&] {
            const QPalette palette = form.Log()->palette();
            return std::pair{palette.color(QPalette::Base), palette.color(QPalette::Text)};
        };
        script.replace("@", QString::fromStdString((prog / "s.setup").string()));
        // A refused build first, so that a good one must reset the colours.
        form.SetScript("X=1");
        QVERIFY(form.Create());
        QCOMPARE(colours(), std::pair(QColor(Qt::red), QColor(Qt::white)));
        form.SetScript(script);
        QVERIFY(form.Create());
        QVERIFY(form.Log()->toPlainText().endsWith(last_line));
        // Both refused scripts and a setup file that cannot be created give white on red. A good
        // build has to bring back the normal background, with black text, after the red of the
        // build before it.
        QCOMPARE(colours(), red ? std::pair(QColor(Qt::red), QColor(Qt::white))
                                : std::pair(window, QColor(Qt::black)));
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void replaceQuestionFollowsTheOption_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("asked, yes") << true << true << true;
        QTest::newRow("asked, no") << true << false << false;
        QTest::newRow("not asked") << false << false << true;
    }
    void replaceQuestionFollowsTheOption() {
        QFETCH(bool, confirm);
        QFETCH(bool, answer);
        QFETCH(bool, replaced);
        ProgramFolder prog;
        const fs::path setup = prog / "s.setup";
        WriteFile(setup, "old");
        TestForm form(prog.program);
        // The question is on by default, so one toggle turns it off. In that row the file is
        // replaced without asking, and replace_questions has to stay empty.
        if (!confirm) form.Action("mnuConfirmR")->trigger();
        form.replace_answer = answer;
        form.SetScript(QString::fromStdString("EXE=" + setup.string() + "\nOUTPUT=x"));
        QVERIFY(form.Create());
        QCOMPARE(form.replace_questions.size(), std::size_t{confirm ? 1u : 0u});
        if (confirm)
            QCOMPARE(form.replace_questions.front(),
                     "Are you sure you want to replace:" + setup.string());
        // Content other than "old" counts as replaced, so the test does not depend on what the new
        // setup file holds.
        QCOMPARE(ReadFile(setup) != std::optional<std::string>("old"), replaced);
    }

    void exitAfterOneClosesTheWindow_data() {
        QTest::addColumn<bool>("exit_after_one");
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("closed");
        // The option closes the window only after a build that wrote its file. A refused build
        // leaves it open so that the user can read the log and mend the script.
        QTest::newRow("on, written") << true << "EXE=@\nOUTPUT=x" << true;
        QTest::newRow("on, refused") << true << "X=1" << false;
        QTest::newRow("off, written") << false << "EXE=@\nOUTPUT=x" << false;
    }
    void exitAfterOneClosesTheWindow() {
        QFETCH(bool, exit_after_one);
        QFETCH(QString, script);
        QFETCH(bool, closed);
        ProgramFolder prog;
        WriteFile(prog / "p.prj", "");
        TestForm form(prog.program);
        if (exit_after_one) form.Action("mnuOne")->trigger();
        // Changes script in place, so the text compared with the saved project further down
        // already has the real path in it.
        script.replace("@", QString::fromStdString((prog / "s.setup").string()));
        form.SetScript(script);
        QVERIFY(form.Create());
        QCOMPARE(!form.isVisible(), closed);
        // Closing saved the editor into the current project.
        if (closed)
            QCOMPARE(ReadFile(prog / "p.prj"),
                     std::optional<std::string>(script.replace("\n", "\r\n").toStdString()));
    }

    void exitMenuClosesAndSaves() {
        ProgramFolder prog;
        WriteFile(prog / "p.prj", "");
        TestForm form(prog.program);
        form.SetScript("EXE=kept");
        form.Action("mnuExit")->trigger();
        QVERIFY(!form.isVisible());
        // The text is saved as typed, without a line break added at its end. The file is read
        // while the form still exists, so the save belongs to the menu entry and not to the
        // destructor.
        QCOMPARE(ReadFile(prog / "p.prj"), std::optional<std::string>("EXE=kept"));
    }
};

// Makes main(): it sets up a QApplication, which the widgets need, and runs the slots of
// WindowTest. The class is defined in a .cpp file, so its generated meta-object code has to be
// included below, after the class.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
