// message_dialog_test.cpp: TozmDlg: filling (captions, lines), the layout of a showing with Qt's
// own font measurements, the buttons' results, and the reset at the end of a showing.
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QtTest>

#include <algorithm>
#include <functional>
#include <optional>

#include "dialog/message_dialog.h"
#include "tests/dialog/suites.h"

namespace {

// The expected positions and sizes below are computed from these two values, so they have to
// change together with the dialog's own layout.
constexpr int kButtonWidth = 64;
constexpr int kPanelHeight = 40;

// Shows the dialog modally. While it shows, `look` runs; then button `press` (1..7) is clicked
// with the mouse. Should the showing still go on after that, it is ended with done(0), so that a
// failing case ends instead of waiting for a user.
int ShowModally(TozmDlg& dlg, const std::function<void()>& look, int press) {
    // The timer is set before exec() blocks, so its callback runs inside the modal event loop,
    // with the dialog already laid out. Capturing `look` by reference holds because exec() does
    // not return before the showing has ended.
    QTimer::singleShot(0, &dlg, [&dlg, &look, press] {
        look();
        QPushButton* button = dlg.Button(press);
        if (button != nullptr && button->isVisible()) QTest::mouseClick(button, Qt::LeftButton);
        // A click that ended the showing has hidden the dialog, so its result stays. Otherwise the
        // result becomes 0, which no button gives (they give 11 to 17), and a test that compares
        // the result fails.
        if (dlg.isVisible()) dlg.done(0);
    });
    return dlg.exec();
}

// "L1|L2|...|Ln": n lines for AddText.
QString NumberedLines(int n) {
    // NumberedLines(3) gives "L1|L2|L3", without a trailing bar, since AddText would turn that
    // into one more line.
    QStringList lines;
    for (int i = 1; i <= n; ++i) lines << QStringLiteral("L%1").arg(i);
    return lines.join(QLatin1Char('|'));
}

int TextHeight(const QFont& font) {
    const QFontMetrics metrics(font);
    // Leading is left out; the height formulas in the tests add 1 per line instead.
    return metrics.ascent() + metrics.descent();
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot named with _data fills the table for the
// test of the same name, which then runs once per row. Each test makes its own dialog, because a
// dialog that has been shown once measures its title in another font at the next showing.
class TozmDlgTest : public QObject {
    Q_OBJECT

  private slots:
    void SetButtonsGivesCaptions_data();
    void SetButtonsGivesCaptions();
    void AddTextSplitsLines_data();
    void AddTextSplitsLines();
    void ButtonsArePlacedAndFocused_data();
    void ButtonsArePlacedAndFocused();
    void SizeFollowsTheTextAndTitle_data();
    void SizeFollowsTheTextAndTitle();
    void LongTextIsCappedAndScrolls_data();
    void LongTextIsCappedAndScrolls();
    void AlignmentIsSetAtEveryShowing_data();
    void AlignmentIsSetAtEveryShowing();
    void ShowsCentredOnTheScreen();
    void ResultIsThePressedButton_data();
    void ResultIsThePressedButton();
    void OnlyAButtonEndsAShowing_data();
    void OnlyAButtonEndsAShowing();
    void EndOfAShowingResets();
};

void TozmDlgTest::SetButtonsGivesCaptions_data() {
    QTest::addColumn<QString>("captions");
    QTest::addColumn<QStringList>("expected");

    // An empty string stands for a single OK button, while a bar alone, below, gives one button
    // with an empty caption.
    QTest::newRow("empty gives OK") << "" << QStringList{"OK"};
    QTest::newRow("one") << "Close" << QStringList{"Close"};
    QTest::newRow("two") << "Yes|No" << QStringList{"Yes", "No"};
    QTest::newRow("trailing bar dropped") << "Yes|No|" << QStringList{"Yes", "No"};
    // Just one bar is taken off the end: "Yes||" becomes "Yes|", which still splits into "Yes" and
    // an empty caption.
    QTest::newRow("only one trailing bar dropped") << "Yes||" << QStringList{"Yes", ""};
    QTest::newRow("a bar alone") << "|" << QStringList{""};
    QTest::newRow("empty middle caption") << "A||B" << QStringList{"A", "", "B"};
    QTest::newRow("seven") << "a|b|c|d|e|f|g" << QStringList{"a", "b", "c", "d", "e", "f", "g"};
    QTest::newRow("eight: the rest on B7")
        << "a|b|c|d|e|f|g|h" << QStringList{"a", "b", "c", "d", "e", "f", "g|h"};
    // The trailing bar goes first, then the split stops at the seventh caption, which keeps the
    // remaining bars as text: "g|h|i".
    QTest::newRow("nine with trailing bar")
        << "a|b|c|d|e|f|g|h|i|" << QStringList{"a", "b", "c", "d", "e", "f", "g|h|i"};
}

void TozmDlgTest::SetButtonsGivesCaptions() {
    QFETCH(QString, captions);
    QFETCH(QStringList, expected);

    TozmDlg dlg;
    dlg.SetButtons(captions);
    // A failed QCOMPARE returns from the test, so the loop below asks for captions only when the
    // count is right. Buttons are numbered from 1, the list from 0.
    QCOMPARE(dlg.ButtonCount(), expected.size());
    QCOMPARE(dlg.DefaultButton(), 1);
    for (int i = 0; i < expected.size(); ++i) QCOMPARE(dlg.Button(i + 1)->text(), expected[i]);
    // isHidden() is used because isVisible() would be false for every button anyway while the
    // dialog itself is not shown.
    for (int i = 1; i <= 7; ++i) QVERIFY(dlg.Button(i)->isHidden());  // until a showing
}

void TozmDlgTest::AddTextSplitsLines_data() {
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("lines");  // after the blank first line

    QTest::newRow("one line") << QStringList{"Hello"} << QStringList{"Hello"};
    QTest::newRow("two lines") << QStringList{"A|B"} << QStringList{"A", "B"};
    // A bar at the end adds a line of one space, whereas an empty part before another bar or
    // before text stays an empty string.
    QTest::newRow("trailing bar adds a blank") << QStringList{"A|"} << QStringList{"A", " "};
    QTest::newRow("empty line between") << QStringList{"A||B"} << QStringList{"A", "", "B"};
    QTest::newRow("empty message adds nothing") << QStringList{""} << QStringList{};
    QTest::newRow("a bar alone") << QStringList{"|"} << QStringList{"", " "};
    // Each bar ends an empty line, and the trailing one then adds the space: "", "", " ".
    QTest::newRow("two bars") << QStringList{"||"} << QStringList{"", "", " "};
    QTest::newRow("leading bar") << QStringList{"|A"} << QStringList{"", "A"};
    // The empty message in the middle leaves no line between "B" and "C".
    QTest::newRow("calls accumulate")
        << QStringList{"A|B", "", "C|"} << QStringList{"A", "B", "C", " "};
    QTest::newRow("spaces kept") << QStringList{"  x  |y"} << QStringList{"  x  ", "y"};
}

void TozmDlgTest::AddTextSplitsLines() {
    QFETCH(QStringList, messages);
    QFETCH(QStringList, lines);

    TozmDlg dlg;
    for (const QString& message : messages) dlg.AddText(message);
    // A new dialog already holds one line of a single space, and added text goes after it.
    const QStringList expected = QStringList{" "} + lines;
    QCOMPARE(dlg.Lines(), expected);
    // The memo shows the same lines.
    QCOMPARE(dlg.Desc()->document()->blockCount(), expected.size());
    // toPlainText() writes a newline for a line break within a block as well, so only the block
    // count above shows that each line is a block of its own. The alignment test depends on that.
    QCOMPARE(dlg.Desc()->toPlainText(), expected.join(QLatin1Char('\n')));
}

void TozmDlgTest::ButtonsArePlacedAndFocused_data() {
    QTest::addColumn<QString>("captions");
    QTest::addColumn<QList<int>>("places");  // per caption: its place in the row, -1 = hidden
    QTest::addColumn<int>("focused");        // the button with the focus, 0 = none

    QTest::newRow("OK") << "" << QList<int>{0} << 1;
    QTest::newRow("Yes|No") << "Yes|No" << QList<int>{0, 1} << 1;
    // The empty caption hides its button but still counts when the gaps are computed. "B" moves up
    // to the second place, and the third place stays empty at the right.
    QTest::newRow("A||B keeps three places") << "A||B" << QList<int>{0, -1, 1} << 1;
    // Button 1 is the default even with an empty caption; being hidden, it can't take the focus,
    // and the focus does not pass to "B".
    QTest::newRow("empty default caption") << "|B" << QList<int>{-1, 0} << 0;
    QTest::newRow("seven") << "a|b|c|d|e|f|g" << QList<int>{0, 1, 2, 3, 4, 5, 6} << 1;
}

void TozmDlgTest::ButtonsArePlacedAndFocused() {
    QFETCH(QString, captions);
    QFETCH(QList<int>, places);
    QFETCH(int, focused);

    TozmDlg dlg;
    dlg.SetTitle(QStringLiteral("Buttons"));
    dlg.AddText(QStringLiteral("Pick one"));
    dlg.SetButtons(captions);

    // These are read during the showing, because its end resets the dialog and hides the buttons
    // again.
    int width = 0;
    QList<int> lefts;
    QList<bool> visible;
    QList<int> tops;
    QWidget* focus = nullptr;
    ShowModally(
        dlg,
        [&] {
            width = dlg.width();
            for (int i = 1; i <= 7; ++i) {
                lefts << dlg.Button(i)->x();
                tops << dlg.Button(i)->y();
                visible << dlg.Button(i)->isVisible();
            }
            focus = dlg.focusWidget();
        },
        0);

    const int count = static_cast<int>(places.size());
    // The width left over by the buttons is split into equal gaps, one more than there are
    // captions. With a width of 400 and three captions, g is (400 - 192) / 4 = 52, so the places
    // start at 52, 168 and 284.
    const int g = (width - count * kButtonWidth) / (count + 1);
    QVERIFY(g >= 0);
    for (int i = 0; i < 7; ++i) {
        // Buttons past the last caption have to be hidden too.
        const int slot = i < count ? places[i] : -1;
        QCOMPARE(visible[i], slot >= 0);
        if (slot < 0) continue;
        QCOMPARE(lefts[i], g + slot * (g + kButtonWidth));
        QCOMPARE(tops[i], 8);
    }
    if (focused > 0) {
        QCOMPARE(focus, static_cast<QWidget*>(dlg.Button(focused)));
    } else {
        // The focus may be on another widget or on none; the cast gives null for both.
        QVERIFY(qobject_cast<QPushButton*>(focus) == nullptr);
    }
}

void TozmDlgTest::SizeFollowsTheTextAndTitle_data() {
    QTest::addColumn<bool>("later");  // a showing after the first: the title in Desc's font
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("captions");

    const QString long_title = QStringLiteral("A considerably longer title than its text");
    QTest::newRow("worked example, later showing") << true << "T"
                                                   << "Hello"
                                                   << "OK";
    QTest::newRow("worked example, first showing") << false << "T"
                                                   << "Hello"
                                                   << "OK";
    QTest::newRow("long title, first showing") << false << long_title << "Hi"
                                               << "OK";
    QTest::newRow("long title, later showing") << true << long_title << "Hi"
                                               << "OK";
    QTest::newRow("wide line") << true << "T"
                               << "a line of text that is a good deal wider than any buttons|short"
                               << "OK";
    QTest::newRow("buttons widest") << true << "T"
                                    << "Hi"
                                    << "a|b|c|d|e|f|g";
    QTest::newRow("width past 16 bits wraps")
        << true << "T" << QString(4000, QLatin1Char('W')) << "OK";
}

void TozmDlgTest::SizeFollowsTheTextAndTitle() {
    QFETCH(bool, later);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, captions);

    TozmDlg dlg;
    // One complete showing, with its reset, comes first, so that the showing under test is a later
    // one.
    if (later) {
        dlg.SetButtons(QStringLiteral("OK"));
        ShowModally(
            dlg, [] {}, 1);
    }
    dlg.SetTitle(title);
    dlg.AddText(text);
    dlg.SetButtons(captions);
    // Both are taken before the showing, whose end puts the lines back to the blank one and the
    // button count to 0.
    const QStringList lines = dlg.Lines();
    const int buttons = dlg.ButtonCount();

    QSize size;
    int first_left = -1;
    ShowModally(
        dlg,
        [&] {
            size = dlg.size();
            first_left = dlg.Button(1)->x();
        },
        1);

    // The formula with Qt's measurements: the title in the canvas font (the form's at the first
    // showing, Desc's later), the lines in Desc's font, 10 per line, room for buttons + 1; the
    // width is a signed 16-bit value.
    const QFont canvas = later ? dlg.Desc()->font() : dlg.font();
    const QFontMetrics desc_metrics(dlg.Desc()->font());
    auto w = static_cast<qint16>(QFontMetrics(canvas).horizontalAdvance(title) + 15);
    for (const QString& line : lines) {
        const int line_width = desc_metrics.horizontalAdvance(line);
        if (line_width > w) w = static_cast<qint16>(line_width);
    }
    // A wrapped, negative width gets no allowance per line and falls to the minimum for the
    // buttons, 128 for a single one. For "Hello" there are two lines with the blank one, so 20 is
    // added.
    if (w > 0) w = static_cast<qint16>(w + 10 * lines.size());
    w = static_cast<qint16>(std::max<int>(w, (buttons + 1) * kButtonWidth));
    // One line more than the text has, up to 18: "Hello" with the blank first line gives 3.
    const int n = std::min<int>(static_cast<int>(lines.size()) + 1, 18);

    QCOMPARE(size.width(), int{w});
    // The height follows the font the title was measured in, not always the one the lines are
    // drawn in.
    QCOMPARE(size.height(), (TextHeight(canvas) + 1) * n + kPanelHeight);
    if (buttons == 1) QCOMPARE(first_left, (w - kButtonWidth) / 2);
}

void TozmDlgTest::LongTextIsCappedAndScrolls_data() {
    QTest::addColumn<int>("added");  // lines after the blank first line
    QTest::addColumn<int>("shown");  // n, the lines the height is for
    QTest::addColumn<bool>("scroll_bar");

    // The height is for one line more than the text has, so the blank line alone gives 2 and 17
    // lines reach the cap of 18.
    QTest::newRow("blank line only") << 0 << 2 << false;
    QTest::newRow("17 lines in all") << 16 << 18 << false;
    // Here the cap takes away the spare line, but all 18 lines still fit, so the scroll bar first
    // appears with 19.
    QTest::newRow("18 lines in all") << 17 << 18 << false;
    QTest::newRow("19 lines in all") << 18 << 18 << true;
    QTest::newRow("41 lines in all") << 40 << 18 << true;
}

void TozmDlgTest::LongTextIsCappedAndScrolls() {
    QFETCH(int, added);
    QFETCH(int, shown);
    QFETCH(bool, scroll_bar);

    TozmDlg dlg;
    if (added > 0) dlg.AddText(NumberedLines(added));
    dlg.SetButtons(QStringLiteral("OK"));

    int height = 0;
    // Starts as a policy that neither kind of row expects, so the check fails if the callback did
    // not run.
    Qt::ScrollBarPolicy policy = Qt::ScrollBarAsNeeded;
    qreal document_height = 0;
    int viewport_height = 0;
    int scroll_maximum = 0;
    ShowModally(
        dlg,
        [&] {
            height = dlg.height();
            policy = dlg.Desc()->verticalScrollBarPolicy();
            document_height = dlg.Desc()->document()->size().height();
            viewport_height = dlg.Desc()->viewport()->height();
            scroll_maximum = dlg.Desc()->verticalScrollBar()->maximum();
        },
        1);

    // This is the dialog's first showing, so the height comes from the form's font, not from
    // Desc's.
    QCOMPARE(height, (TextHeight(dlg.font()) + 1) * shown + kPanelHeight);
    QCOMPARE(policy, scroll_bar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    if (scroll_bar) {
        QVERIFY(scroll_maximum > 0);  // the lines beyond 18 can be scrolled to
    } else {
        QVERIFY2(document_height <= viewport_height, "every line shows without scrolling");
    }
}

void TozmDlgTest::AlignmentIsSetAtEveryShowing_data() {
    QTest::addColumn<bool>("centered");
    QTest::addColumn<int>("alignment");

    QTest::newRow("centred") << true << int{Qt::AlignHCenter};
    QTest::newRow("left-justified") << false << int{Qt::AlignLeft};
}

void TozmDlgTest::AlignmentIsSetAtEveryShowing() {
    QFETCH(bool, centered);
    QFETCH(int, alignment);

    TozmDlg dlg;
    dlg.SetCentered(centered);
    dlg.AddText(QStringLiteral("first|second||fourth"));
    dlg.SetButtons(QStringLiteral("OK"));

    QList<int> alignments;
    ShowModally(
        dlg,
        [&] {
            for (QTextBlock block = dlg.Desc()->document()->begin(); block.isValid();
                 block = block.next()) {
                // The mask drops the vertical alignment bits, which would otherwise upset the
                // comparison.
                alignments << int(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask);
            }
        },
        1);

    // The blank first line and the four added ones; the empty third line has to be aligned as
    // well.
    QCOMPARE(alignments.size(), 5);
    for (int a : alignments) QCOMPARE(a, alignment);
    // This tells something in the left-justified row, where the flag was false before the showing.
    QVERIFY(dlg.Centered());  // the reset
}

void TozmDlgTest::ShowsCentredOnTheScreen() {
    TozmDlg dlg;
    dlg.AddText(QStringLiteral("Somewhere in the middle"));
    dlg.SetButtons(QStringLiteral("OK"));
    QRect frame;
    ShowModally(
        dlg, [&] { frame = dlg.frameGeometry(); }, 1);

    // The whole screen counts, not just the area free of panels, and the window's frame is
    // included in its size. Halves are cut off: a frame 301 wide on a screen of 1920 starts at
    // 809.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(frame.left(), screen.left() + (screen.width() - frame.width()) / 2);
    QCOMPARE(frame.top(), screen.top() + (screen.height() - frame.height()) / 2);
}

void TozmDlgTest::ResultIsThePressedButton_data() {
    QTest::addColumn<QString>("captions");
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("result");

    // The result is 10 plus the button's number.
    QTest::newRow("OK") << "" << 1 << 11;
    QTest::newRow("No") << "Yes|No" << 2 << 12;
    QTest::newRow("fourth of seven") << "a|b|c|d|e|f|g" << 4 << 14;
    QTest::newRow("B7") << "a|b|c|d|e|f|g|h" << 7 << 17;
    // The number counts empty captions: "B" stands in the second place of the row but is button 3,
    // hence 13.
    QTest::newRow("after an empty caption") << "A||B" << 3 << 13;
}

void TozmDlgTest::ResultIsThePressedButton() {
    QFETCH(QString, captions);
    QFETCH(int, press);
    QFETCH(int, result);

    TozmDlg dlg;
    dlg.SetButtons(captions);
    QCOMPARE(ShowModally(
                 dlg, [] {}, press),
             result);
}

void TozmDlgTest::OnlyAButtonEndsAShowing_data() {
    QTest::addColumn<QString>("attempt");
    QTest::addColumn<int>("result");  // 0: still showing after the attempt

    QTest::newRow("Escape") << "escape" << 0;
    QTest::newRow("close request") << "close" << 0;
    // In a plain QDialog, Escape and a close request both end in reject(), which would close it,
    // so the direct call is tried as well.
    QTest::newRow("reject") << "reject" << 0;
    QTest::newRow("Return presses the focused button") << "return" << 11;
}

void TozmDlgTest::OnlyAButtonEndsAShowing() {
    QFETCH(QString, attempt);
    QFETCH(int, result);

    TozmDlg dlg;
    dlg.SetButtons(QStringLiteral("Yes|No"));
    std::optional<int> ended_with;  // the result when the attempt ended the showing
    // ShowModally is not used here, since its click and its done(0) would hide whether the attempt
    // itself ended the showing.
    QTimer::singleShot(0, &dlg, [&] {
        // Keys go to the widget with the focus, as they would from a keyboard; Return needs this
        // to reach the focused button.
        QWidget* target = dlg.focusWidget() != nullptr ? dlg.focusWidget() : &dlg;
        if (attempt == QLatin1String("escape")) QTest::keyClick(target, Qt::Key_Escape);
        if (attempt == QLatin1String("return")) QTest::keyClick(target, Qt::Key_Return);
        if (attempt == QLatin1String("close")) dlg.close();
        if (attempt == QLatin1String("reject")) dlg.reject();
        if (!dlg.isVisible()) ended_with = dlg.result();
        // If the showing goes on, it is ended with button 2, whose 12 can't be confused with the
        // 11 that Return gives through button 1.
        if (dlg.isVisible()) dlg.Button(2)->click();
    });
    const int exec_result = dlg.exec();

    if (result == 0) {
        QVERIFY(!ended_with.has_value());
        QCOMPARE(exec_result, 12);  // the button that ended it afterwards
    } else {
        QCOMPARE(ended_with, std::optional<int>(result));
        QCOMPARE(exec_result, result);
    }
}

void TozmDlgTest::EndOfAShowingResets() {
    TozmDlg dlg;
    // Title, alignment, text and buttons all get values other than those after a reset, so that
    // each check below can notice a part left as it was.
    dlg.SetTitle(QStringLiteral("First"));
    dlg.SetCentered(false);
    dlg.AddText(QStringLiteral("Hello|World"));
    dlg.SetButtons(QStringLiteral("Yes|No|Maybe"));
    QCOMPARE(ShowModally(
                 dlg, [] {}, 3),
             13);

    QCOMPARE(dlg.Lines(), QStringList{" "});
    QCOMPARE(dlg.Desc()->toPlainText(), QStringLiteral(" "));
    // No buttons at all, not the OK that an empty caption string gives, so captions have to be set
    // again before the next showing.
    QCOMPARE(dlg.ButtonCount(), 0);
    QCOMPARE(dlg.DefaultButton(), 0);
    QVERIFY(dlg.Centered());
    QVERIFY(dlg.windowTitle().isEmpty());
    for (int i = 1; i <= 7; ++i) QVERIFY(dlg.Button(i)->isHidden());

    // A second showing without AddText: only the blank line, one button, the height of two lines
    // in Desc's font (a later showing measures in it).
    dlg.SetButtons(QStringLiteral("OK"));
    // Filled during the second showing, as its end resets the dialog once more.
    QStringList lines;
    int height = 0;
    QList<bool> visible;
    ShowModally(
        dlg,
        [&] {
            lines = dlg.Lines();
            height = dlg.height();
            for (int i = 1; i <= 7; ++i) visible << dlg.Button(i)->isVisible();
        },
        1);
    QCOMPARE(lines, QStringList{" "});
    QCOMPARE(height, (TextHeight(dlg.Desc()->font()) + 1) * 2 + kPanelHeight);
    // Only button 1 shows: nothing is left of the three captions of the first showing.
    QCOMPARE(visible, (QList<bool>{true, false, false, false, false, false, false}));
}

// Needs the QApplication that main() creates first, because the tests make widgets. The return
// value is qExec's, nonzero when tests failed, and main() adds it to those of the other classes.
int RunTozmDlgTests(int argc, char** argv) {
    TozmDlgTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "message_dialog_test.moc"
