// main_window.cpp: TForm1, the main window. See main_window.h.

#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalBlocker>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <system_error>

#include "app/data_folder.h"
#include "app/gauge.h"
#include "app/live_check.h"
#include "app/script_editor.h"
#include "app/version.h"
#include "background_build.h"
#include "builder/program_file.h"
#include "builder/writer.h"
#include "dialog/fonts.h"
#include "dialog/message_dialog.h"

namespace {

// The window as defined.
constexpr int kClientWidth = 600;
constexpr int kClientHeight = 379;
constexpr QRect kLabel1{148, 4, 0, 0};
constexpr QRect kGroupBox1{4, 4, 137, 317};
constexpr QRect kPList{8, 20, 121, 228};
constexpr QRect kBtnNew{12, 284, 50, 20};
constexpr QRect kBtnDelete{72, 284, 50, 20};
constexpr QRect kBtnCreate{20, 336, 105, 25};
constexpr QRect kMemo2{148, 24, 437, 241};
constexpr QRect kMemo1{148, 272, 437, 81};
constexpr QRect kGauge1{148, 360, 437, 17};
constexpr int kPListColumn = 119;
constexpr int kPListItemHeight = 16;
constexpr int kAbortInterval = 50;
// The frame of a running build: what it logged and the gauge's value are shown about 30 times a
// second.
constexpr int kFrameInterval = 33;
// The script editor's text is checked this long after the last edit.
constexpr int kLiveCheckDelay = 400;
// The defined window is 3 pixels wider outside than its client area: the rule "outer width − 166"
// is "client width − 163" here.
constexpr int kOuterExtraWidth = 3;
constexpr int kResizeMargin = 25;

constexpr char kSection[] = "General";
constexpr char kLockName[] = "Ostlavo";

// The command reference of the script editor's context menu.
const char* const kCommandReference[] = {
    " The Project Script Commands are:|",
    "   EXE=<name of file to create>",
    "   QUESTION={<prompt>}",
    "   INPUT=<input file to be included in the EXE>",
    " * RUN={NOW}",
    " * SHORTCUT=<ShortcutType>=<shortcut name>",
    " * NEVER=",
    " * HAS={<prompt>}",
    "   OUTPUT=<name to use when writing the INPUT file on the user's system>|",
    " ShortcutTypes = \"Desktop\", \"Startup\", \"Programs\", \"SendTo\" and \"StartMenu\"|",
    " All comment lines start with a semi-colon \";\" character.|",
    " See the \"Readme.txt\" file for details...",
};

QString ApplicationTitle() {
    const QString name = QApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("Pondrel") : name;
}

bool IsMouseEvent(QEvent::Type type) {
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
           type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
}

// The setup header file of a setup file's name, for a program in `program_folder`.
std::string HeaderFor(const std::string& program_folder, const std::string& setup_file) {
    return pondrel::FindStub(program_folder, pondrel::StubNameFor(setup_file));
}

QString FromBytes(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToBytes(const QString& text) {
    return text.toStdString();
}

// The blocks that a text becomes when inserted into a document: one, and one more for each break
// that inserting makes (CR LF, LF, CR, the paragraph separator, the frame marks). A file name in a
// log line may hold any of them.
int BlocksOf(const QString& text) {
    int blocks = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QChar('\r') && i + 1 < text.size() && text[i + 1] == QChar('\n')) continue;
        if (c == QChar('\n') || c == QChar('\r') || c == QChar::ParagraphSeparator ||
            c == QChar(0xFDD0) || c == QChar(0xFDD1))
            ++blocks;
    }
    return blocks;
}

}  // namespace

// Swallows the user's input to one window for as long as it exists: installed on the application,
// it sees every event before the widget it is meant for. Other windows (the replace question's
// box) are left alone.
class TForm1::InputGate : public QObject {
  public:
    explicit InputGate(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
    ~InputGate() override { qApp->removeEventFilter(this); }
    InputGate(const InputGate&) = delete;
    InputGate& operator=(const InputGate&) = delete;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!Swallowed(event->type())) return false;
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->window() != window_) return false;
        // An accepted shortcut override keeps the key from triggering a shortcut or a mnemonic.
        if (event->type() == QEvent::ShortcutOverride) event->accept();
        return true;
    }

  private:
    static bool Swallowed(QEvent::Type type) {
        switch (type) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::ContextMenu:
            case QEvent::InputMethod:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletMove:
            case QEvent::TabletRelease:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                return true;
            default:
                return false;
        }
    }

    QWidget* window_;
};

TForm1::TForm1(std::filesystem::path program_file, QWidget* parent) : QMainWindow(parent) {
    std::error_code ec;
    std::filesystem::path absolute =
        program_file.empty() ? program_file : std::filesystem::absolute(program_file, ec);
    if (ec) absolute = program_file;
    program_file_ = absolute.string();
    CreateControls();
    FormCreate();
}

TForm1::~TForm1() {
    live_.reset();   // the check of the text given up, its thread waited for
    build_.reset();  // a build still running: its question answered No, its end waited for
    gate_.reset();
    if (!destroyed_) FormDestroy();
    if (busy_) QApplication::restoreOverrideCursor();
}

QString TForm1::InitialLabelText() {
    return QStringLiteral("Current project: (none)");
}

// --- controls -----------------------------------------------------------------------------------

void TForm1::CreateControls() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(kLockName));
    setFont(PickFont(QStringLiteral("MS Sans Serif"), 11));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);

    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("client"));
    setCentralWidget(client_);

    Label1 = new QLabel(InitialLabelText(), client_);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->setFont(PickFont(QStringLiteral("MS Sans Serif"), 13, true));
    Label1->move(kLabel1.topLeft());
    Label1->adjustSize();

    GroupBox1 = new QGroupBox(QStringLiteral(" Project List "), client_);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(kGroupBox1);

    PList = new QListWidget(GroupBox1);
    PList->setObjectName(QStringLiteral("PList"));
    PList->setGeometry(kPList);
    PList->setFont(PickFont(QStringLiteral("MS Sans Serif"), 13));
    PList->setToolTip(QStringLiteral("Type <Insert> or <Delete> keys"));
    PList->setSelectionMode(QAbstractItemView::SingleSelection);
    PList->setSortingEnabled(false);  // the store's order is the list's order
    PList->setViewMode(QListView::ListMode);
    PList->setFlow(QListView::TopToBottom);
    PList->setWrapping(true);
    PList->setResizeMode(QListView::Adjust);
    PList->setUniformItemSizes(true);
    PList->setGridSize(QSize(kPListColumn, kPListItemHeight));
    PList->setTextElideMode(Qt::ElideNone);
    PList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    PList->setHorizontalScrollMode(QAbstractItemView::ScrollPerItem);
    PList->installEventFilter(this);
    PList->viewport()->installEventFilter(this);
    connect(PList, &QListWidget::itemSelectionChanged, this, &TForm1::PListSelectionChanged);
    connect(PList, &QListWidget::clicked, this, [this](const QModelIndex& index) {
        // A click on the entry that was already selected: no selection change, but a reload.
        const bool again = press_on_selected_;
        press_on_selected_ = false;
        if (again && index.isValid()) PListClick(index.row());
    });

    btnNew = new QPushButton(QStringLiteral("New"), GroupBox1);
    btnNew->setObjectName(QStringLiteral("btnNew"));
    btnNew->setGeometry(kBtnNew);
    connect(btnNew, &QPushButton::clicked, this, &TForm1::btnNewClick);

    btnDelete = new QPushButton(QStringLiteral("Delete"), GroupBox1);
    btnDelete->setObjectName(QStringLiteral("btnDelete"));
    btnDelete->setGeometry(kBtnDelete);
    connect(btnDelete, &QPushButton::clicked, this, &TForm1::btnDeleteClick);

    btnCreate = new QPushButton(QStringLiteral("Create Setup File"), client_);
    btnCreate->setObjectName(QStringLiteral("btnCreate"));
    btnCreate->setGeometry(kBtnCreate);
    connect(btnCreate, &QPushButton::clicked, this, &TForm1::btnCreateClick);

    const QFont courier = PickFont(QStringLiteral("Courier New"), 12);

    Memo2 = new ScriptEditor(client_);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setGeometry(kMemo2);
    Memo2->setFont(courier);
    Memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo2->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo2->setTabChangesFocus(true);
    Memo2->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Memo2, &QWidget::customContextMenuRequested, this, &TForm1::PopupMenu1Popup);
    Memo2->viewport()->installEventFilter(this);
    connect(Memo2, &QPlainTextEdit::textChanged, this, &TForm1::ScriptEdited);

    live_timer_ = new QTimer(this);
    live_timer_->setSingleShot(true);
    live_timer_->setInterval(kLiveCheckDelay);
    connect(live_timer_, &QTimer::timeout, this, &TForm1::CheckScriptNow);
    live_ = std::make_unique<pondrel::LiveCheck>([this](pondrel::LiveCheckResult result) {
        auto shared = std::make_shared<pondrel::LiveCheckResult>(std::move(result));
        QMetaObject::invokeMethod(
            this, [this, shared] { ShowLiveCheck(*shared); }, Qt::QueuedConnection);
    });

    Memo1 = new QPlainTextEdit(client_);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(kMemo1);
    Memo1->setFont(courier);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    Memo1->viewport()->installEventFilter(this);

    Gauge1 = new TGauge(client_);
    Gauge1->setObjectName(QStringLiteral("Gauge1"));
    Gauge1->setGeometry(kGauge1);

    Abort = new QTimer(this);
    Abort->setObjectName(QStringLiteral("Abort"));
    Abort->setInterval(kAbortInterval);
    connect(Abort, &QTimer::timeout, this, &TForm1::AbortTimer);

    frame_ = new QTimer(this);
    frame_->setInterval(kFrameInterval);
    connect(frame_, &QTimer::timeout, this, &TForm1::ShowBuild);

    // The pop-up menu of the script editor has no items and never opens: its opening shows the
    // command reference instead.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));

    CreateMenus();

    setTabOrder(PList, btnNew);
    setTabOrder(btnNew, btnDelete);
    setTabOrder(btnDelete, btnCreate);
    setTabOrder(btnCreate, Memo1);
    setTabOrder(Memo1, Memo2);

    // The held height: the client area's 379 plus the menu bar; the width at least 600.
    client_->setFixedHeight(kClientHeight);
    client_->setMinimumWidth(kClientWidth);
    const int height = menuBar()->sizeHint().height() + kClientHeight;
    setFixedHeight(height);
    setMinimumWidth(kClientWidth);
    resize(kClientWidth, height);
}

void TForm1::CreateMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("File1"));
    mnuNew = file->addAction(QStringLiteral("New Project"));
    mnuNew->setObjectName(QStringLiteral("NewProject1"));
    connect(mnuNew, &QAction::triggered, this, &TForm1::btnNewClick);
    file->addSeparator()->setObjectName(QStringLiteral("N1"));
    mnuExit = file->addAction(QStringLiteral("E&xit"));
    mnuExit->setObjectName(QStringLiteral("mnuExit"));
    connect(mnuExit, &QAction::triggered, this, &TForm1::mnuExitClick);

    QMenu* options = bar->addMenu(QStringLiteral("&Options"));
    options->setObjectName(QStringLiteral("Options1"));
    const auto option = [&](QAction*& item, const char* name, const QString& caption, bool checked,
                            const char* key) {
        item = options->addAction(caption);
        item->setObjectName(QString::fromLatin1(name));
        item->setCheckable(true);
        item->setChecked(checked);
        // Qt has inverted the check mark when `triggered` arrives; the handler writes it.
        connect(item, &QAction::triggered, this,
                [this, item, key] { Guard([&] { WriteOption(item, key); }); });
    };
    option(mnuConfirmD, "mnuConfirmD", QStringLiteral("Confirm Delete"), true, "ConfirmDelete");
    option(mnuConfirmR, "mnuConfirmR", QStringLiteral("Confirm Replace"), true, "ConfirmReplace");
    option(mnuOne, "mnuOne", QStringLiteral("Exit after one \"Create Setup File\""), false,
           "ExitAfterOne");
}

// --- start-up and shut-down ---------------------------------------------------------------------

void TForm1::FormCreate() {
    try {
        StartUp();
    } catch (const std::exception& error) {
        ShowError(QString::fromStdString(error.what()));
        // Mend: an error inside the last steps of start-up (reading the options, loading the
        // current project) would leave the program running without any window. The window is
        // let appear anyway, so that the user can go on (pick another project, fix the file).
        // An error before the INI file and the project store exist ends the program instead.
        if (Abort->isActive() || started_up_) return;
        if (ini_ && store_) {
            LetAppear();
        } else {
            Abort->start();
        }
    }
}

void TForm1::StartUp() {
    // 1. The message dialog.
    dialog_ = new TozmDlg(this);
    dialog_->setObjectName(QStringLiteral("ozmDlg"));

    // 2. The program file and its folder.
    program_folder_ = std::filesystem::path(program_file_).parent_path().string();
    if (program_folder_.empty() || program_folder_.back() != '/') program_folder_ += '/';

    // 3. The single-instance mark bears the window's still-defined caption.
    const std::string lock_name = windowTitle().toStdString();

    // 4. The title.
    title_text_ = QStringLiteral("Pondrel v") + QString::fromStdString(pondrel::GetVersionText(3));

    // 5. The INI file (it need not exist), and the project store over it, both in the data
    // folder: beside the program for a portable copy, else the user's (app/data_folder.h).
    const pondrel::DataFolder data_folder =
        pondrel::ChooseDataFolder(program_folder_, pondrel::UserFolders::FromEnvironment());
    ini_ = std::make_unique<pondrel::IniFile>(data_folder.IniFile(program_file_));
    store_ = std::make_unique<pondrel::ProjectStore>(data_folder.folder, *ini_, *this);

    // 6.
    setWindowTitle(title_text_);

    // 7. Another copy running.
    if (run_.IsRunning(lock_name)) {
        RefuseStart(
            QStringLiteral("Another copy of this program is already running on this "
                           "computer."));
        return;
    }

    // 8. The setup header file; an older copy named Setup.exe is renamed to it.
    const std::string header = HeaderFile({});
    if (!pondrel::FileExists(header)) {
        const std::string older = program_folder_ + "Setup.exe";
        if (pondrel::FileExists(older)) {
            std::error_code ignored;  // a failed rename shows as the missing file
            std::filesystem::rename(older, header, ignored);
        }
        if (!pondrel::FileExists(header)) {
            RefuseStart(QStringLiteral("Unable to find a copy of \"Pondrel.hdr\"..."));
            return;
        }
    }

    // The user's data folder is made at the first start, with the sample project.
    pondrel::PrepareDataFolder(data_folder, pondrel::SampleFolder(program_folder_));

    // 9. The options.
    mnuConfirmD->setChecked(ini_->ReadBool(kSection, "ConfirmDelete", true));
    mnuConfirmR->setChecked(ini_->ReadBool(kSection, "ConfirmReplace", true));
    mnuOne->setChecked(ini_->ReadBool(kSection, "ExitAfterOne", false));

    // 10. The last project.
    store_->SetCurrentProject(ini_->ReadString(kSection, "LastProject", ""));

    // 11. The project list and the current project.
    store_->LoadProjects();

    // 12.
    LetAppear();
}

void TForm1::RefuseStart(const QString& text) {
    dialog_->SetTitle(windowTitle());
    dialog_->AddText(text);
    dialog_->SetButtons(QStringLiteral("OK"));
    dialog_->exec();
    Abort->start();
}

void TForm1::LetAppear() {
    started_up_ = true;
    if (const QScreen* screen = QApplication::primaryScreen()) {
        const QRect desktop = screen->availableGeometry();
        move(desktop.center() - rect().center());
    }
    show();
    raise();
    activateWindow();
    PList->setFocus();
}

void TForm1::FormDestroy() {
    destroyed_ = true;
    Guard([&] {
        if (store_) store_->SaveCurrent();
    });
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (build_) {
        event->ignore();  // refused, as every other input while the build runs
        return;
    }
    if (!destroyed_) FormDestroy();
    event->accept();
}

void TForm1::AbortTimer() {
    Abort->stop();
    close();
    emit Aborted();
}

void TForm1::mnuExitClick() {
    close();
}

// --- resize -------------------------------------------------------------------------------------

void TForm1::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TForm1::FormResize() {
    const int outer = width() + kOuterExtraWidth;
    const int w = outer - GroupBox1->x() - GroupBox1->width() - kResizeMargin;
    Memo1->resize(w, Memo1->height());
    Memo2->resize(w, Memo2->height());
    Gauge1->resize(w, Gauge1->height());
}

// --- handlers -----------------------------------------------------------------------------------

void TForm1::Guard(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        ShowError(QString::fromStdString(error.what()));
    }
}

void TForm1::WriteOption(QAction* item, const char* key) {
    if (!ini_) return;
    ini_->WriteBool(kSection, key, item->isChecked());
}

void TForm1::mnuConfirmDClick() {
    mnuConfirmD->trigger();
}

void TForm1::mnuConfirmRClick() {
    mnuConfirmR->trigger();
}

void TForm1::mnuOneClick() {
    mnuOne->trigger();
}

void TForm1::PListClick(int index) {
    Guard([&] {
        if (store_) store_->PListClick(index);
    });
}

void TForm1::PListKeyDown(int key) {
    Guard([&] {
        if (store_) store_->PListKeyDown(key);
    });
}

void TForm1::btnNewClick() {
    Guard([&] {
        if (store_) store_->btnNewClick();
    });
}

void TForm1::btnDeleteClick() {
    Guard([&] {
        if (store_) store_->btnDeleteClick();
    });
}

void TForm1::btnCreateClick() {
    if (build_) return;  // one build at a time
    Guard([&] {
        // The header is looked up on the build's thread, from a copy of the program folder.
        pondrel::BuildInputs inputs{ScriptLines(), ConfirmReplace(),
                                    [folder = program_folder_](const std::string& setup_file) {
                                        return HeaderFor(folder, setup_file);
                                    },
                                    BuildHooks()};
        SetBusy(true);
        gate_ = std::make_unique<InputGate>(this);
        Memo1->setUndoRedoEnabled(false);
        // The build's own check marks the lines now; one of the text being typed is given up.
        live_timer_->stop();
        live_->Outdate();
        build_marks_.clear();
        log_anchors_.clear();
        const auto wake = [this] {
            QMetaObject::invokeMethod(this, &TForm1::ShowBuild, Qt::QueuedConnection);
        };
        try {
            build_ = std::make_unique<pondrel::BackgroundBuild>(std::move(inputs), wake);
        } catch (...) {
            Memo1->setUndoRedoEnabled(true);
            gate_.reset();
            SetBusy(false);
            throw;
        }
        frame_->start();
    });
}

pondrel::WriteHooks TForm1::BuildHooks() const {
    return {};
}

void TForm1::ShowBuild() {
    if (!build_ || showing_) return;
    showing_ = true;
    const auto done = qScopeGuard([this] { showing_ = false; });
    std::vector<pondrel::BuildEvent> events = build_->Take();
    // Lines that follow each other go into the log in one piece. A line that names a script line
    // keeps its number in its blocks of the log (the block's user state), for a click on it.
    QString lines;
    bool have_lines = false;
    struct Named {
        int script_line;
        int blocks;  // a line with line breaks of its own is several blocks
    };
    std::vector<Named> named;
    const auto flush = [&] {
        if (!have_lines) return;
        Memo1->appendPlainText(lines);
        QTextBlock block = Memo1->document()->lastBlock();
        for (auto it = named.rbegin(); it != named.rend() && block.isValid(); ++it)
            for (int k = 0; k < it->blocks && block.isValid(); ++k, block = block.previous())
                block.setUserState(it->script_line > 0 ? it->script_line : -1);
        lines.clear();
        named.clear();
        have_lines = false;
    };
    for (const pondrel::BuildEvent& event : events) {
        switch (event.kind) {
            case pondrel::BuildEvent::Kind::LogLine: {
                if (have_lines) lines += QChar('\n');
                const QString line = FromBytes(event.text);
                lines += line;
                have_lines = true;
                named.push_back({event.script_line, BlocksOf(line)});
                if (event.script_line > 0) build_marks_.emplace_back(event.script_line, line);
                break;
            }
            case pondrel::BuildEvent::Kind::ClearLog:
                lines.clear();
                named.clear();
                have_lines = false;
                build_marks_.clear();
                ClearLog();
                break;
            case pondrel::BuildEvent::Kind::LogColours:
                flush();
                SetLogColours(event.colours);
                break;
            case pondrel::BuildEvent::Kind::Progress:
                ShowProgress(event.percent);
                break;
            case pondrel::BuildEvent::Kind::UnableReason:
                flush();
                UnableReason(event.text);
                break;
            case pondrel::BuildEvent::Kind::Question: {
                flush();
                SetBusy(false);
                const bool yes = AskReplaceSetupFile(event.path, event.text);
                SetBusy(true);
                build_->Answer(yes);
                break;
            }
            case pondrel::BuildEvent::Kind::Ended:
                flush();
                EndBuild(event);
                return;
        }
    }
    flush();
}

void TForm1::EndBuild(const pondrel::BuildEvent& end) {
    build_.reset();  // the worker has ended, or is about to
    frame_->stop();
    gate_.reset();
    Memo1->setUndoRedoEnabled(true);
    SetBusy(false);
    // The lines the check named: marked, and found again by a click on their log lines. The
    // editor took no input during the build, so its lines are still those the check read.
    std::vector<ScriptEditor::Mark> marks;
    for (const auto& [line, text] : build_marks_) {
        marks.push_back({line, text});
        const QTextBlock block = Memo2->document()->findBlockByNumber(line - 1);
        if (block.isValid() && log_anchors_.count(line) == 0) {
            QTextCursor anchor(block);
            anchor.setKeepPositionOnInsert(true);
            log_anchors_.emplace(line, anchor);
        }
    }
    Memo2->SetMarks(std::move(marks));
    Guard([&] {
        if (end.failure) std::rethrow_exception(end.failure);
        if (end.outcome == pondrel::BuildOutcome::Written && mnuOne->isChecked()) close();
    });
    emit BuildEnded();
}

// --- the script editor ------------------------------------------------------------------------

void TForm1::Memo2DblClick() {
    Guard([&] {
        const InputPick pick = picker_ ? picker_(PickFolder()) : PickInputs(PickFolder());
        QStringList lines;
        for (const QString& path : pick.files) {
            if (path.isEmpty()) continue;
            lines << QStringLiteral("INPUT=") + path
                  << QStringLiteral("OUTPUT=") + FromBytes(pondrel::FileNamePart(ToBytes(path)));
        }
        if (!pick.folder.isEmpty()) {
            // The whole folder, below a folder of its name in the folder where the script's
            // last OUTPUT line put its file.
            QString folder = pick.folder;
            while (folder.size() > 1 && folder.endsWith(QChar('/'))) folder.chop(1);
            const QString name = FromBytes(pondrel::FileNamePart(ToBytes(folder)));
            if (!folder.endsWith(QChar('/'))) folder += QChar('/');
            std::string last_output_folder;
            for (const std::string& line : ScriptLines()) {
                const pondrel::ScriptLine parsed = pondrel::ParseMemo(line);
                if (parsed.Key.empty() || (parsed.Key.front() != 'O' && parsed.Key.front() != 'o'))
                    continue;
                const std::string part = pondrel::FolderPart(parsed.Value);
                if (!part.empty()) last_output_folder = part;
            }
            lines << QStringLiteral("INPUT=") + folder
                  << QStringLiteral("OUTPUT=") + FromBytes(last_output_folder) + name + QChar('/');
        }
        if (!lines.isEmpty()) {
            QTextCursor cursor(Memo2->document());
            cursor.movePosition(QTextCursor::End);
            // The lines at the end: on a line of their own unless the last line is empty.
            cursor.beginEditBlock();
            if (!cursor.block().text().isEmpty()) cursor.insertText(QStringLiteral("\n"));
            cursor.insertText(lines.join(QChar('\n')));
            cursor.endEditBlock();
            Memo2->setTextCursor(cursor);
        }
        // Where the picker was is kept for this run at once, and in the INI file for the next.
        if (!pick.last_folder.isEmpty() && pick.last_folder != last_pick_folder_) {
            last_pick_folder_ = pick.last_folder;
            if (ini_) ini_->WriteString(kSection, "LastInputFolder", ToBytes(last_pick_folder_));
        }
    });
}

QString TForm1::PickFolder() const {
    if (!last_pick_folder_.isEmpty() || !ini_) return last_pick_folder_;
    try {
        return FromBytes(ini_->ReadString(kSection, "LastInputFolder", ""));
    } catch (const std::exception&) {
        return {};
    }
}

TForm1::InputPick TForm1::PickInputs(const QString& start_folder) {
    InputPick pick;
    QMenu choice(this);
    QAction* files = choice.addAction(QStringLiteral("Add Files..."));
    choice.addAction(QStringLiteral("Add a Folder..."));
    QAction* chosen = choice.exec(QCursor::pos());
    if (chosen == nullptr) return pick;
    QFileDialog dialog(
        this, chosen == files ? QStringLiteral("Add Files") : QStringLiteral("Add a Folder"),
        start_folder);
    if (chosen == files) {
        dialog.setFileMode(QFileDialog::ExistingFiles);
    } else {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    }
    const bool accepted = dialog.exec() == QDialog::Accepted;
    pick.last_folder = dialog.directory().absolutePath();
    if (!accepted) return pick;
    const QStringList selected = dialog.selectedFiles();
    if (chosen == files)
        pick.files = selected;
    else if (!selected.isEmpty())
        pick.folder = selected.front();
    return pick;
}

void TForm1::SetLiveCheckDelay(int milliseconds) {
    live_timer_->setInterval(milliseconds);
}

void TForm1::ScriptEdited() {
    if (!live_) return;  // the window is going
    // The marks shown stay, moving with their lines, until the check of the new text replaces
    // them; a check of an older text that is still to come is dropped.
    live_->Outdate();
    if (!build_) live_timer_->start();
}

void TForm1::CheckScriptNow() {
    live_timer_->stop();
    if (build_ || !live_) return;
    live_->Request(ScriptLines());
}

void TForm1::ShowLiveCheck(const pondrel::LiveCheckResult& result) {
    // Dropped when the text has changed since (or the window is going).
    if (!live_ || build_ || result.generation != live_->Latest()) return;
    std::vector<ScriptEditor::Mark> marks;
    for (const pondrel::LiveCheckLine& line : result.lines)
        if (line.script_line > 0) marks.push_back({line.script_line, FromBytes(line.text)});
    Memo2->SetMarks(std::move(marks));
    emit LiveCheckShown();
}

bool TForm1::LogClicked(const QPoint& pos) {
    if (Memo1->textCursor().hasSelection()) return false;  // a selection made, not a click
    const int line = Memo1->cursorForPosition(pos).block().userState();
    const auto anchor = log_anchors_.find(line);
    if (line <= 0 || anchor == log_anchors_.end()) return false;
    Memo2->GoToLine(anchor->second.blockNumber() + 1);
    Memo2->setFocus(Qt::MouseFocusReason);
    return true;
}

void TForm1::PopupMenu1Popup() {
    Guard([&] {
        dialog_->SetTitle(QStringLiteral("Project Script Commands"));
        dialog_->SetCentered(false);
        for (const char* text : kCommandReference) dialog_->AddText(QString::fromUtf8(text));
        dialog_->SetButtons(QStringLiteral("OK"));
        dialog_->exec();
    });
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == PList && event->type() == QEvent::KeyPress) {
        // Insert and Delete reach the store first; the key then goes on to the list.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Insert) PListKeyDown(45);
        if (key == Qt::Key_Delete) PListKeyDown(46);
        return false;
    }
    if (watched == PList->viewport() && IsMouseEvent(event->type())) {
        // Only the left button selects: a right (or middle) click leaves the list as it is, as a
        // list box does, and starts no drag either.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const bool left =
            event->type() == QEvent::MouseMove
                ? mouse->buttons() == Qt::NoButton || (mouse->buttons() & Qt::LeftButton) != 0
                : mouse->button() == Qt::LeftButton;
        if (!left) return true;
    }
    if (watched == PList->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = PList->indexAt(mouse->position().toPoint());
        press_on_selected_ = index.isValid() && mouse->button() == Qt::LeftButton &&
                             PList->selectionModel()->isSelected(index);
        return false;
    }
    if (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        LogClicked(static_cast<QMouseEvent*>(event)->position().toPoint());
        return false;
    }
    if (watched == Memo2->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        Memo2DblClick();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::PListSelectionChanged() {
    const QList<QListWidgetItem*> selected = PList->selectedItems();
    if (selected.isEmpty()) {
        // The list keeps one entry selected while the store has one (a Ctrl click cannot clear it).
        if (store_ && store_->Selected() >= 0 && store_->Selected() < PList->count()) {
            const QSignalBlocker block(PList);
            PList->setCurrentRow(store_->Selected());
        }
        return;
    }
    PListClick(PList->row(selected.front()));
}

// --- ProjectView --------------------------------------------------------------------------------

void TForm1::ShowProjects(const std::vector<std::string>& entries, int selected) {
    const QSignalBlocker block(PList);
    PList->clear();
    for (const std::string& entry : entries) PList->addItem(FromBytes(entry));
    if (selected >= 0 && selected < PList->count()) {
        PList->setCurrentRow(selected);
        PList->scrollToItem(PList->item(selected));
    } else {
        PList->setCurrentRow(-1);
        PList->clearSelection();
    }
}

std::string TForm1::EditorText() const {
    // The raw text keeps every character (non-breaking spaces included); blocks are separated by
    // the paragraph separator, and a line separator (Shift+Enter) also ends a line.
    QString text = Memo2->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QChar('\n'));
    text.replace(QChar::LineSeparator, QChar('\n'));
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    if (legacy_text_) {
        bool latin1 = true;
        for (const QChar c : text)
            if (c.unicode() > 0xFF) latin1 = false;
        if (latin1) return text.toLatin1().toStdString();
    }
    return text.toStdString();
}

void TForm1::SetEditorText(const std::string& crlf_text) {
    // A project file is UTF-8; one that is not (an older one in a single-byte code page) is shown
    // byte for byte as Latin-1 and written back the same way, so its bytes survive a save.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QByteArray bytes = QByteArray::fromStdString(crlf_text);
    QString text = decoder(bytes);
    legacy_text_ = decoder.hasError();
    if (legacy_text_) text = QString::fromLatin1(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A line separator ends a line here as it does in the saved text (EditorText), so that each
    // line is one block of the editor.
    text.replace(QChar::LineSeparator, QChar('\n'));
    // Another text: the marks and the log's lines point into the one before. Cleared first, so
    // that no mark shows on the new text before its own check.
    Memo2->SetMarks({});
    log_anchors_.clear();
    Memo2->setPlainText(text);
}

void TForm1::SetProjectLabel(const std::string& text) {
    Label1->setText(FromBytes(text));
    Label1->adjustSize();
}

std::string TForm1::AskProjectName() {
    QDialog box(this);
    box.setWindowTitle(QStringLiteral("Enter a New Project Name"));
    auto* layout = new QVBoxLayout(&box);
    auto* prompt = new QLabel(QStringLiteral("Project Name: "), &box);
    prompt->setTextFormat(Qt::PlainText);
    auto* edit = new QLineEdit(&box);
    edit->setMaxLength(255);
    prompt->setBuddy(edit);
    auto* buttons = new QDialogButtonBox(&box);
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
    layout->addWidget(prompt);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    if (box.exec() != QDialog::Accepted) return {};
    return ToBytes(edit->text());
}

bool TForm1::ConfirmDelete() const {
    return mnuConfirmD->isChecked();
}

bool TForm1::AskDelete(const std::string& message) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), FromBytes(message),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void TForm1::ShowMessage(const std::string& message) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), FromBytes(message),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

void TForm1::ShowError(const QString& message) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// --- BuildFrontEnd ------------------------------------------------------------------------------

std::vector<std::string> TForm1::ScriptLines() {
    return pondrel::SplitScriptLines(EditorText());
}

void TForm1::ClearLog() {
    Memo1->clear();
}

void TForm1::AddLogLine(const std::string& line) {
    Memo1->appendPlainText(FromBytes(line));
}

void TForm1::SetLogColours(pondrel::LogColours colours) {
    QPalette palette = QApplication::palette(Memo1);
    if (colours == pondrel::LogColours::Failure) {
        palette.setColor(QPalette::Base, Qt::red);
        palette.setColor(QPalette::Text, Qt::white);
    } else {
        palette.setColor(QPalette::Text, Qt::black);
    }
    Memo1->setPalette(palette);
}

bool TForm1::ConfirmReplace() const {
    return mnuConfirmR->isChecked();
}

bool TForm1::AskReplace(const std::string& message) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), FromBytes(message),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

std::string TForm1::HeaderFile(const std::string& setup_file) const {
    return HeaderFor(program_folder_, setup_file);
}

void TForm1::ShowProgress(std::int32_t percent) {
    Gauge1->SetProgress(percent);
}

void TForm1::UnableReason(const std::string& reason) {
    AddLogLine(reason);
}

void TForm1::SetBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}
