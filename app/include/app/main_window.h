// main_window.h: TForm1, the main window of the desktop program.
//
// One window with the project list (PList), the script editor (Memo2), the build log (Memo1), the
// progress gauge (Gauge1) and the menus File and Options. Every control is a child whose
// objectName is the control's name, placed at its defined position and size.
//
// Constructing the window runs the start-up (FormCreate) in its fixed order: the message dialog;
// the program file and folder; the lock name read from the still-defined caption "Ostlavo"; the
// title "Pondrel v" + version; the INI file in the data folder (app/data_folder.h: beside the
// program for a portable copy); the single-instance check; the setup header file (beside the
// program, else in the installed stub folder; a "Setup.exe" of the program folder is renamed to it
// when both are missing); the user's data folder, made with the sample project at its first start;
// the three options and the last project from the INI file; the project list and the current
// project; then the window is shown. Both start-up refusals (another copy running, no setup header
// file) show the message dialog, never show the window and start the `Abort` timer, whose first
// tick closes the window and emits Aborted() (the program entry quits on it, since closing a
// window that was never shown does not end the event loop by itself).
//
// Geometry: the window was designed with a client area of 600 x 379 below its menu bar, an outer
// width of 603 and a held outer height. Here the client area is the central widget: its height is
// held at 379 (the window's at 379 plus the menu bar), its width is at least 600, and on every
// resize the widths of Memo1, Memo2 and Gauge1 become the client width − 163, which is the rule
// "outer width − GroupBox1's left − GroupBox1's width − 25" carried over to the client width, so
// that the defined size gives the defined widths of 437.
//
// Errors raised inside a handler (a project file that cannot be read or written, an INI file that
// cannot be written, a failed build) end that handler and are shown in the error box (ShowError).
//
// "Create Setup File" (btnCreateClick) starts the build and returns: the builder runs on a worker
// thread that the window owns (app/background_build.h), and the window stays alive meanwhile. It
// keeps painting, and shows what the build logs and the gauge's values at most about 30 times a
// second (a frame timer takes what the worker queued, all of it, in order); the log's lines are
// appended in one piece per frame and the log keeps no undo history of them. It takes no input
// while the build runs: the busy cursor shows, and every mouse, key, wheel, drop and input method
// event aimed at the window is swallowed, not queued, so nothing is acted on afterwards either
// (the controls keep their look). A request to close the window is refused until the build ends.
// The replace question is asked on the window's thread at the point of the build where it arises,
// after the lines logged before it, with the normal cursor; the worker waits for the answer. When
// the build ends: the cursor comes back, a failure is shown in the error box, a written setup file
// with Exit after one "Create Setup File" on closes the window, and BuildEnded() is emitted.
// Destroying the window while a build runs answers its replace question No and waits for it.
//
// The script editor (app/script_editor.h) numbers its lines in a margin and marks the lines that
// the check names, with the log's text as their tooltip. After a build these are the lines its
// check named, and a click on such a log line puts the editor's cursor at the start of its line
// (where that line is now, if lines were added or removed above it since). While the user types,
// the text is checked on a worker (app/live_check.h) once no key has come for a short delay; the
// marks of that check replace the shown ones when it ends, unless the text has changed since
// (until then the shown marks move with their lines). A build gives up a check of the text still
// under way. The editor keeps its own keys (copy, paste, undo); its right click shows the command
// reference. A double click offers "Add Files..." and "Add a Folder...": each file gets an INPUT
// line and an OUTPUT line with its name; a folder gets a folder INPUT ("INPUT=dir/") and an OUTPUT
// naming a folder of its name in the folder of the script's last OUTPUT ("OUTPUT=dir/"). The
// picker starts where the last pick ended, which is kept in the INI file (LastInputFolder).
//
// The ask and show methods are virtual so that a test can answer them without a modal box; those
// called during construction (the start-up dialog, an error box of start-up) run before a
// subclass exists and always use the real boxes.
#pragma once

#include <QMainWindow>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QStringList>
#include <QTextCursor>

#include "app/ini_file.h"
#include "app/project_store.h"
#include "app/running.h"
#include "builder/script.h"
#include "builder/writer.h"

class QAction;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class ScriptEditor;
class TGauge;
class TozmDlg;
namespace pondrel {
class BackgroundBuild;
class LiveCheck;
struct BuildEvent;
struct LiveCheckResult;
}  // namespace pondrel

class TForm1 : public QMainWindow, public pondrel::ProjectView, public pondrel::BuildFrontEnd {
    Q_OBJECT

  public:
    explicit TForm1(std::filesystem::path program_file, QWidget* parent = nullptr);
    ~TForm1() override;

    // Program-wide state.
    const std::string& ProgramFile() const { return program_file_; }
    const std::string& ProgramFolder() const { return program_folder_; }  // ends in "/"
    const QString& TitleText() const { return title_text_; }
    pondrel::IniFile* IniFile() const { return ini_.get(); }       // null before step 5
    pondrel::ProjectStore* Store() const { return store_.get(); }  // null before step 11
    TozmDlg* Dialog() const { return dialog_; }
    // True once start-up reached its end (step 12) and the window was let appear.
    bool StartedUp() const { return started_up_; }
    // True from the press of "Create Setup File" until its build has ended and been shown.
    bool Building() const { return build_ != nullptr; }

    // The handlers, each guarded: an error ends it and is shown by ShowError.
    void FormCreate();
    void FormDestroy();
    void FormResize();
    void AbortTimer();
    void mnuExitClick();
    void mnuConfirmDClick();
    void mnuConfirmRClick();
    void mnuOneClick();
    void PListClick(int index);
    void PListKeyDown(int key);
    void btnNewClick();
    void btnDeleteClick();
    void btnCreateClick();
    void Memo2DblClick();
    void PopupMenu1Popup();

    // ProjectView.
    void ShowProjects(const std::vector<std::string>& entries, int selected) override;
    std::string EditorText() const override;
    void SetEditorText(const std::string& crlf_text) override;
    void SetProjectLabel(const std::string& text) override;
    std::string AskProjectName() override;
    bool ConfirmDelete() const override;
    bool AskDelete(const std::string& message) override;
    void ShowMessage(const std::string& message) override;

    // BuildFrontEnd.
    std::vector<std::string> ScriptLines() override;
    void ClearLog() override;
    void AddLogLine(const std::string& line) override;
    void SetLogColours(pondrel::LogColours colours) override;
    bool ConfirmReplace() const override;
    bool AskReplace(const std::string& message) override;
    std::string HeaderFile(const std::string& setup_file) const override;
    void ShowProgress(std::int32_t percent) override;
    void SetBusy(bool busy) override;
    void UnableReason(const std::string& reason) override;

    // The application's standard error box: a critical message box with the message.
    virtual void ShowError(const QString& message);
    // What the script editor's double click picked: several files, or one folder (or nothing),
    // and the folder the picker was in at its end, the one it starts in next time.
    struct InputPick {
        QStringList files;
        QString folder;
        QString last_folder;
    };
    // Picks the files or the folder to add, starting in `start_folder` ("" for the current
    // folder). The window's own picker (also after SetInputPicker({})) offers "Add Files..." and
    // "Add a Folder..." and opens the open-file dialog or the folder dialog; a test sets one that
    // answers at once.
    using InputPicker = std::function<InputPick(const QString& start_folder)>;
    void SetInputPicker(InputPicker picker) { picker_ = std::move(picker); }
    // The folder the next pick starts in: the one the last pick ended in, in this run or before
    // (kept in the INI file as LastInputFolder).
    QString PickFolder() const;

    // How long the script editor waits after the last edit before it checks the text (400 ms).
    void SetLiveCheckDelay(int milliseconds);
    // Checks the editor's text now, as when the delay has passed.
    void CheckScriptNow();

    // The label shown above the editor until a project is loaded.
    static QString InitialLabelText();

  signals:
    // The `Abort` tick closed the window of a refused start-up.
    void Aborted();
    // A build has ended: its last line is in the log, the window takes input again.
    void BuildEnded();
    // The marks of a check of the text as it is now are in the script editor.
    void LiveCheckShown();

  protected:
    // What a build's writer is given (builder/writer.h), taken when the build starts: nothing
    // here; a test wraps the setup file's stream to hold a build up where it wants.
    virtual pondrel::WriteHooks BuildHooks() const;

    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateControls();
    void CreateMenus();
    void StartUp();  // FormCreate's steps
    void LetAppear();
    void RefuseStart(const QString& text);
    void Guard(const std::function<void()>& handler);
    void WriteOption(QAction* item, const char* key);
    void PListSelectionChanged();
    void ShowBuild();  // a frame of the running build
    void EndBuild(const pondrel::BuildEvent& end);
    void ScriptEdited();
    void ShowLiveCheck(const pondrel::LiveCheckResult& result);
    bool LogClicked(const QPoint& pos);
    InputPick PickInputs(const QString& start_folder);  // the window's own picker

    // Program-wide state.
    std::string program_file_;
    std::string program_folder_;
    QString title_text_;
    std::unique_ptr<pondrel::IniFile> ini_;
    std::unique_ptr<pondrel::ProjectStore> store_;
    pondrel::TRunning run_;
    bool started_up_ = false;
    bool destroyed_ = false;    // FormDestroy has run
    bool busy_ = false;         // the override cursor is set
    bool legacy_text_ = false;  // the editor's file was not UTF-8: written back as Latin-1
    bool press_on_selected_ = false;

    // The running build, the filter that swallows input meanwhile, and the frame timer.
    class InputGate;
    std::unique_ptr<pondrel::BackgroundBuild> build_;
    std::unique_ptr<InputGate> gate_;
    QTimer* frame_ = nullptr;
    bool showing_ = false;  // ShowBuild is under way (a question's box turns the event loop)
    // The lines that the running build's check named, and after it, where those lines are in the
    // editor (by the number they had in the build), for a click on a log line.
    std::vector<std::pair<int, QString>> build_marks_;
    std::map<int, QTextCursor> log_anchors_;

    // The check of the text being typed: the delay after the last edit, and the check's worker.
    QTimer* live_timer_ = nullptr;
    std::unique_ptr<pondrel::LiveCheck> live_;

    // The double click's picker, and the folder its last pick ended in ("" before any).
    InputPicker picker_;
    QString last_pick_folder_;

    // Controls, owned by the window.
    TozmDlg* dialog_ = nullptr;
    QWidget* client_ = nullptr;
    QLabel* Label1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QListWidget* PList = nullptr;
    QPushButton* btnNew = nullptr;
    QPushButton* btnDelete = nullptr;
    QPushButton* btnCreate = nullptr;
    ScriptEditor* Memo2 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    TGauge* Gauge1 = nullptr;
    QTimer* Abort = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* mnuNew = nullptr;
    QAction* mnuExit = nullptr;
    QAction* mnuConfirmD = nullptr;
    QAction* mnuConfirmR = nullptr;
    QAction* mnuOne = nullptr;
};
