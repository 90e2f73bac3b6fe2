// script_editor.h: the script editor of the main window (Memo2), a plain-text editor with a
// margin of line numbers and marks on the lines that the check finds fault with.
//
// The margin left of the text shows each visible line's number (1 for the first), right-aligned,
// as wide as the number of the last line needs (at least one digit) plus a mark's column; it
// grows and shrinks as lines come and go and scrolls with the text. Only the visible lines are
// painted, so a long script costs no more than a short one.
//
// SetMarks replaces every mark: each marked line gets a tinted background (red for a refusal,
// yellow when all its lines are warnings, "WARNING: ...") and a mark in the margin, and its
// tooltip (over the line or its margin) is the text of its log lines, one per line, always shown
// as plain text. A mark is
// anchored in the text: it moves with its line while the user edits, until the next SetMarks.
// Setting the same marks again changes and repaints nothing. The marks are not part of the text:
// they are no edit, so the editor's undo history holds only the user's own edits.
//
// Every line of the script is one block of the editor, so that the check's line numbers are the
// margin's: Shift+Enter starts a new line as Enter does, and a line separator (U+2028) in pasted
// or dropped text becomes a line break.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>
#include <vector>

class ScriptEditor : public QPlainTextEdit {
    Q_OBJECT

  public:
    // One log line about a script line (1 for the first).
    struct Mark {
        int line = 0;
        QString text;
        friend bool operator==(const Mark&, const Mark&) = default;
    };

    explicit ScriptEditor(QWidget* parent = nullptr);

    // The margin's width for the current number of lines.
    int LineNumberAreaWidth() const;
    // The margin itself (a child widget left of the text).
    QWidget* LineNumberArea() const { return margin_; }
    // The numbers the margin shows now, top to bottom, with the top of each line in the margin.
    struct ShownNumber {
        int number;
        int top;
    };
    std::vector<ShownNumber> ShownNumbers() const;

    // Replaces the marks; lines outside the text are left out.
    void SetMarks(std::vector<Mark> marks);
    // The lines that hold a mark now (1 for the first), in order.
    std::vector<int> MarkedLines() const;
    // The tooltip of a line: its log lines, one per line; empty for an unmarked line.
    QString MarkText(int line) const;
    // Puts the cursor at the start of a line (1 for the first) and scrolls it into view.
    void GoToLine(int line);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    class Margin;
    friend class Margin;
    struct Anchored {
        QTextCursor at;  // the start of the marked line, kept in step with the edits
        QString text;    // its log lines
        bool warning_only = true;
    };

    void UpdateMarginWidth();
    void UpdateMargin(const QRect& rect, int dy);
    void PaintMargin(QPaintEvent* event);
    void ShowMarks();
    bool Unmoved() const;  // every mark still at the start of the line it was set on
    const Anchored* MarkAt(int block_number) const;
    bool ShowTip(const QPoint& viewport_pos, const QPoint& global_pos);

    QWidget* margin_ = nullptr;
    std::vector<Mark> given_;      // the marks as last set, to tell a repeated set
    std::vector<Anchored> marks_;  // in line order when set
};
