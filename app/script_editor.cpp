// script_editor.cpp: the script editor with its margin. See app/script_editor.h.
//
// The margin is a child widget over the viewport margin that the editor keeps free on its left.
// It follows the editor's update requests: a scroll moves its picture by the same amount, any
// other request repaints the same strip of it. Painting walks the blocks from the first visible
// one down to the bottom of the margin, so it costs what is visible, not what is in the text.
//
// Each mark holds a cursor at the start of its line that does not move for text typed at that
// spot, so that it stays at the line's start; QTextDocument moves it with every other edit. The
// cursors keep their order under edits, so the mark of a line is found by a binary search on
// their positions.

#include "app/script_editor.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>

namespace {

constexpr int kPadding = 4;
constexpr int kMarkColumn = 8;
constexpr int kMarkSize = 6;

const QColor kRefusalLine(255, 221, 221);
const QColor kWarningLine(255, 243, 196);
const QColor kRefusalMark(204, 0, 0);
const QColor kWarningMark(230, 160, 0);
const QColor kMarginBack(240, 240, 240);
const QColor kNumber(120, 120, 120);

bool IsWarning(const QString& text) {
    return text.startsWith(QStringLiteral("WARNING: "));
}

}  // namespace

class ScriptEditor::Margin : public QWidget {
  public:
    explicit Margin(ScriptEditor* editor) : QWidget(editor), editor_(editor) {
        setObjectName(QStringLiteral("LineNumbers"));
    }
    QSize sizeHint() const override { return {editor_->LineNumberAreaWidth(), 0}; }

  protected:
    void paintEvent(QPaintEvent* event) override { editor_->PaintMargin(event); }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ToolTip) {
            const auto* help = static_cast<QHelpEvent*>(event);
            // The margin's rows are the viewport's rows.
            if (!editor_->ShowTip(QPoint(0, help->pos().y()), help->globalPos())) event->ignore();
            return true;
        }
        return QWidget::event(event);
    }

  private:
    ScriptEditor* editor_;
};

ScriptEditor::ScriptEditor(QWidget* parent) : QPlainTextEdit(parent), margin_(new Margin(this)) {
    connect(this, &QPlainTextEdit::blockCountChanged, this, &ScriptEditor::UpdateMarginWidth);
    connect(this, &QPlainTextEdit::updateRequest, this, &ScriptEditor::UpdateMargin);
    UpdateMarginWidth();
}

int ScriptEditor::LineNumberAreaWidth() const {
    int digits = 1;
    for (int lines = std::max(1, blockCount()); lines >= 10; lines /= 10) ++digits;
    return kPadding + kMarkColumn + fontMetrics().horizontalAdvance(QLatin1Char('9')) * digits +
           kPadding;
}

void ScriptEditor::UpdateMarginWidth() {
    const int width = LineNumberAreaWidth();
    if (viewportMargins().left() != width) setViewportMargins(width, 0, 0, 0);
    const QRect contents = contentsRect();
    margin_->setGeometry(contents.left(), contents.top(), width, contents.height());
}

void ScriptEditor::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) UpdateMarginWidth();  // the digits' width
}

void ScriptEditor::UpdateMargin(const QRect& rect, int dy) {
    if (dy != 0)
        margin_->scroll(0, dy);
    else
        margin_->update(0, rect.y(), margin_->width(), rect.height());
}

void ScriptEditor::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    UpdateMarginWidth();
}

std::vector<ScriptEditor::ShownNumber> ScriptEditor::ShownNumbers() const {
    std::vector<ShownNumber> shown;
    QTextBlock block = firstVisibleBlock();
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    while (block.isValid() && top <= margin_->height()) {
        const int bottom = top + qRound(blockBoundingRect(block).height());
        if (block.isVisible() && bottom >= 0) shown.push_back({block.blockNumber() + 1, top});
        block = block.next();
        top = bottom;
    }
    return shown;
}

void ScriptEditor::PaintMargin(QPaintEvent* event) {
    QPainter painter(margin_);
    painter.fillRect(event->rect(), kMarginBack);
    painter.setFont(font());
    const int line_height = fontMetrics().height();
    const int number_width = margin_->width() - kPadding - kMarkColumn - kPadding;
    for (const ShownNumber& shown : ShownNumbers()) {
        if (shown.top > event->rect().bottom() || shown.top + line_height < event->rect().top())
            continue;
        if (const Anchored* mark = MarkAt(shown.number - 1)) {
            const int y = shown.top + (line_height - kMarkSize) / 2;
            painter.fillRect(QRect(kPadding, y, kMarkSize, kMarkSize),
                             mark->warning_only ? kWarningMark : kRefusalMark);
        }
        painter.setPen(kNumber);
        painter.drawText(kPadding + kMarkColumn, shown.top, number_width, line_height,
                         Qt::AlignRight | Qt::AlignVCenter, QString::number(shown.number));
    }
}

void ScriptEditor::SetMarks(std::vector<Mark> marks) {
    const int lines = blockCount();
    std::erase_if(marks, [lines](const Mark& m) { return m.line < 1 || m.line > lines; });
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Mark& a, const Mark& b) { return a.line < b.line; });
    if (marks == given_ && Unmoved()) return;  // the same marks where they were: no repaint
    given_ = marks;
    marks_.clear();
    for (std::size_t i = 0; i < marks.size();) {
        Anchored anchored;
        anchored.at = QTextCursor(document()->findBlockByNumber(marks[i].line - 1));
        anchored.at.setKeepPositionOnInsert(true);
        const int line = marks[i].line;
        for (; i < marks.size() && marks[i].line == line; ++i) {
            if (!anchored.text.isEmpty()) anchored.text += QLatin1Char('\n');
            anchored.text += marks[i].text;
            anchored.warning_only = anchored.warning_only && IsWarning(marks[i].text);
        }
        marks_.push_back(std::move(anchored));
    }
    ShowMarks();
}

void ScriptEditor::ShowMarks() {
    QList<QTextEdit::ExtraSelection> selections;
    selections.reserve(static_cast<qsizetype>(marks_.size()));
    for (const Anchored& mark : marks_) {
        QTextEdit::ExtraSelection selection;
        selection.cursor = mark.at;
        selection.format.setBackground(mark.warning_only ? kWarningLine : kRefusalLine);
        selection.format.setProperty(QTextFormat::FullWidthSelection, true);
        selections.append(selection);
    }
    setExtraSelections(selections);
    margin_->update();
}

bool ScriptEditor::Unmoved() const {
    std::size_t k = 0;
    for (std::size_t i = 0; i < given_.size(); ++i) {
        if (i > 0 && given_[i].line == given_[i - 1].line) continue;
        if (k == marks_.size()) return false;
        const QTextCursor& at = marks_[k++].at;
        if (at.blockNumber() + 1 != given_[i].line || at.positionInBlock() != 0) return false;
    }
    return k == marks_.size();
}

std::vector<int> ScriptEditor::MarkedLines() const {
    std::vector<int> lines;
    for (const Anchored& mark : marks_) {
        const int line = mark.at.blockNumber() + 1;
        if (lines.empty() || lines.back() != line) lines.push_back(line);
    }
    return lines;
}

const ScriptEditor::Anchored* ScriptEditor::MarkAt(int block_number) const {
    const QTextBlock block = document()->findBlockByNumber(block_number);
    if (!block.isValid()) return nullptr;
    const int start = block.position();
    const auto first =
        std::partition_point(marks_.begin(), marks_.end(),
                             [start](const Anchored& m) { return m.at.position() < start; });
    if (first == marks_.end() || first->at.position() >= start + block.length()) return nullptr;
    return &*first;
}

QString ScriptEditor::MarkText(int line) const {
    // Marks whose lines were joined by an edit share a line: all of their texts are its tooltip.
    QString text;
    const QTextBlock block = document()->findBlockByNumber(line - 1);
    if (!block.isValid()) return text;
    for (const Anchored& mark : marks_) {
        if (mark.at.block() != block) continue;
        if (!text.isEmpty()) text += QLatin1Char('\n');
        text += mark.text;
    }
    return text;
}

void ScriptEditor::GoToLine(int line) {
    const QTextBlock block = document()->findBlockByNumber(line - 1);
    if (!block.isValid()) return;
    setTextCursor(QTextCursor(block));
    ensureCursorVisible();
}

bool ScriptEditor::ShowTip(const QPoint& viewport_pos, const QPoint& global_pos) {
    const QString text = MarkText(cursorForPosition(viewport_pos).blockNumber() + 1);
    if (text.isEmpty()) {
        QToolTip::hideText();
        return false;
    }
    // Always as plain text: a file name in it that looks like markup is shown as it is.
    QToolTip::showText(global_pos, Qt::convertFromPlainText(text, Qt::WhiteSpacePre), this);
    return true;
}

void ScriptEditor::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & Qt::ShiftModifier) != 0) {
        // A new line, not a line separator inside this one.
        QKeyEvent plain(event->type(), event->key(), event->modifiers() & ~Qt::ShiftModifier,
                        event->text(), event->isAutoRepeat(), event->count());
        QPlainTextEdit::keyPressEvent(&plain);
        event->setAccepted(plain.isAccepted());
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ScriptEditor::insertFromMimeData(const QMimeData* source) {
    if (source == nullptr || !source->hasText() || !source->text().contains(QChar::LineSeparator)) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QString text = source->text();
    text.replace(QChar::LineSeparator, QChar('\n'));
    textCursor().insertText(text);
    ensureCursorVisible();
}

bool ScriptEditor::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (!ShowTip(help->pos(), help->globalPos())) event->ignore();
        return true;
    }
    return QPlainTextEdit::viewportEvent(event);
}
