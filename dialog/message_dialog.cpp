// message_dialog.cpp: TozmDlg, the message dialog: filling, layout at the start of a showing, reset
// at its end.
#include "dialog/message_dialog.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>

#include "dialog/fonts.h"

namespace {

constexpr int kButtons = 7;
constexpr int kButtonWidth = 64;
constexpr int kButtonHeight = 24;
constexpr int kButtonTop = 8;
constexpr int kPanelHeight = 40;
constexpr int kFirstResult = 11;  // B1; B7 gives 17
constexpr int kMaxLines = 18;     // lines shown before the memo scrolls
constexpr int kDesignedLefts[kButtons] = {3, 70, 136, 203, 270, 336, 403};
constexpr int kDesignedWidth = 475;
constexpr int kDesignedHeight = 277;

}  // namespace

TozmDlg::TozmDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("ozmDlg"));
    setFont(PickFont(QStringLiteral("Times New Roman"), 13));
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    const QColor light = face.color(QPalette::Midlight);

    // Panel1 first: it comes before Desc in the tab order, and its buttons in panel order.
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("Panel1"));
    QPalette panel_colours = panel_->palette();
    panel_colours.setColor(QPalette::Window, light);
    panel_->setPalette(panel_colours);
    panel_->setAutoFillBackground(true);
    for (int i = 0; i < kButtons; ++i) {
        auto* button = new QPushButton(panel_);
        button->setObjectName(QStringLiteral("B%1").arg(i + 1));
        button->setGeometry(kDesignedLefts[i], kButtonTop, kButtonWidth, kButtonHeight);
        button->setAutoDefault(false);  // no default button; Return presses the focused one
        button->setDefault(false);
        button->hide();
        connect(button, &QPushButton::clicked, this, [this, i] { done(kFirstResult + i); });
        buttons_[i] = button;
    }

    desc_ = new QTextEdit(this);
    desc_->setObjectName(QStringLiteral("Desc"));
    desc_->setFont(PickFont(QStringLiteral("Arial"), 13));
    desc_->setReadOnly(true);
    desc_->setAcceptRichText(false);
    desc_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    desc_->setFrameShape(QFrame::NoFrame);
    // Lines keep their length: the text is as wide as the memo (so that centring is across the
    // memo) but never broken.
    desc_->setLineWrapMode(QTextEdit::WidgetWidth);
    desc_->setWordWrapMode(QTextOption::NoWrap);
    desc_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    desc_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    desc_->document()->setDocumentMargin(2);
    QPalette desc_colours = desc_->palette();
    desc_colours.setColor(QPalette::Base, light);
    desc_->setPalette(desc_colours);

    resize(kDesignedWidth, kDesignedHeight);
    desc_->setGeometry(0, 0, kDesignedWidth, kDesignedHeight - kPanelHeight);
    panel_->setGeometry(0, kDesignedHeight - kPanelHeight, kDesignedWidth, kPanelHeight);

    Reset();
}

void TozmDlg::SetTitle(const QString& text) {
    setWindowTitle(text);
}

void TozmDlg::SetCentered(bool value) {
    centered_ = value;
}

void TozmDlg::AddText(const QString& message) {
    QString t = message;
    for (qsizetype p = t.indexOf(QLatin1Char('|')); p >= 0; p = t.indexOf(QLatin1Char('|'))) {
        AppendLine(t.left(p));
        t = p < t.size() - 1 ? t.mid(p + 1) : QStringLiteral(" ");
    }
    if (!t.isEmpty()) AppendLine(t);
}

void TozmDlg::SetButtons(const QString& captions) {
    QString t = captions.isEmpty() ? QStringLiteral("OK") : captions;
    if (t.endsWith(QLatin1Char('|'))) t.chop(1);
    int i = 1;
    for (qsizetype p = t.indexOf(QLatin1Char('|')); p >= 0 && i < kButtons;
         p = t.indexOf(QLatin1Char('|'))) {
        buttons_[i - 1]->setText(t.left(p));
        if (default_button_ == 0) default_button_ = static_cast<qint16>(i);
        t = t.mid(p + 1);
        ++i;
    }
    buttons_[i - 1]->setText(t);
    if (default_button_ == 0) default_button_ = static_cast<qint16>(i);
    button_count_ = static_cast<qint16>(i);
}

int TozmDlg::exec() {
    const QPointer<TozmDlg> alive(this);
    const int result = QDialog::exec();
    if (alive) Reset();
    return result;
}

void TozmDlg::reject() {}

QPushButton* TozmDlg::Button(int number) const {
    return number >= 1 && number <= kButtons ? buttons_[number - 1] : nullptr;
}

QStringList TozmDlg::Lines() const {
    return lines_;
}

void TozmDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) Layout();
}

void TozmDlg::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Escape || event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        if (focused != nullptr && focused->parentWidget() == panel_ && focused->isVisible()) {
            focused->click();
        }
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TozmDlg::Reset() {
    centered_ = true;
    button_count_ = 0;
    setWindowTitle(QString());
    lines_.clear();
    desc_->clear();
    AppendLine(QStringLiteral(" "));
    default_button_ = 0;
    for (QPushButton* button : buttons_) button->hide();
}

void TozmDlg::AppendLine(const QString& line) {
    lines_.append(line);
    QTextCursor cursor(desc_->document());
    cursor.movePosition(QTextCursor::End);
    if (lines_.size() > 1) cursor.insertBlock();
    cursor.insertText(line);
}

void TozmDlg::Layout() {
    // 1. The canvas font on entry: the form's at the first showing, Desc's at every later one.
    QFont canvas = shown_before_ ? desc_->font() : font();
    const QFontMetrics entry(canvas);
    const int h = entry.ascent() + entry.descent();

    // 2. The alignment of every line.
    QTextCursor all(desc_->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat alignment;
    alignment.setAlignment(centered_ ? Qt::AlignHCenter : Qt::AlignLeft);
    all.mergeBlockFormat(alignment);

    // 3-5. The width, in signed 16-bit arithmetic: the title, the widest line, 10 per line.
    auto w = static_cast<qint16>(entry.horizontalAdvance(windowTitle()) + 15);
    if (!lines_.isEmpty()) {
        canvas = desc_->font();
        shown_before_ = true;
        const QFontMetrics metrics(canvas);
        for (const QString& line : lines_) {
            const int width = metrics.horizontalAdvance(line);
            if (width > w) w = static_cast<qint16>(width);
        }
    }
    const auto count = static_cast<qint16>(lines_.size());
    if (w > 0) w = static_cast<qint16>(w + 10 * count);
    // 6. Room for one button more than there are.
    const int button_width = buttons_[0]->width();
    const int buttons_row = (button_count_ + 1) * button_width;
    if (buttons_row > w) w = static_cast<qint16>(buttons_row);

    // 7-8. The client size; at most 18 lines show at once.
    const int n = static_cast<int>(std::min<qsizetype>(lines_.size() + 1, kMaxLines));
    const int height = (h + 1) * n + panel_->height();
    const int width = w;
    const QSize frame = frameGeometry().size() - size();  // the window system's border
    setFixedSize(width, height);
    desc_->setGeometry(0, 0, width, height - panel_->height());
    panel_->setGeometry(0, height - panel_->height(), width, panel_->height());

    // 9. Centred on the screen by the outer size.
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        const QRect area = screen->geometry();
        const int outer_width = width + frame.width();
        const int outer_height = height + frame.height();
        move(area.x() + (area.width() - outer_width) / 2,
             area.y() + (area.height() - outer_height) / 2);
    }

    // 10. A scroll bar only when the lines do not all show.
    desc_->setVerticalScrollBarPolicy(n < lines_.size() ? Qt::ScrollBarAlwaysOn
                                                        : Qt::ScrollBarAlwaysOff);

    // 11-12. The buttons, evenly spaced; one with an empty caption stays hidden and takes no place.
    const int g = (w - button_count_ * button_width) / (button_count_ + 1);
    int x = g;
    bool focused = false;
    for (int i = 0; i < button_count_ && i < kButtons; ++i) {
        QPushButton* button = buttons_[i];
        if (button->text().isEmpty()) continue;
        button->move(x, kButtonTop);
        button->show();
        x += g + button_width;
        if (i + 1 == default_button_) {
            button->setFocus(Qt::OtherFocusReason);
            focused = true;
        }
    }
    if (!focused) desc_->setFocus(Qt::OtherFocusReason);  // no button has the focus

    // 13. To the foreground.
    raise();
    activateWindow();
}
