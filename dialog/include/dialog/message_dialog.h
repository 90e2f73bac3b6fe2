// message_dialog.h: the message dialog, TozmDlg.
//
// One modal dialog for every message the user must acknowledge: a title, lines of text (centred
// or left-justified) and up to seven buttons whose captions the caller chooses. Fill it with
// SetTitle, SetCentered, AddText and SetButtons, then call exec(): it lays itself out to its text
// and buttons (Qt's own font measurements) as the showing starts, returns 11 for button B1 up to
// 17 for B7, and resets itself when the showing ends, so every showing starts clean. The text
// always begins with a line of one space (the reset leaves it there).
//
// Only a shown button ends a showing: the dialog has no close box, and Escape or a close request
// from the window system leaves it open. A caller must give at least one non-empty caption.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QKeyEvent;
class QPushButton;
class QShowEvent;
class QTextEdit;
class QWidget;

class TozmDlg : public QDialog {
    Q_OBJECT

  public:
    explicit TozmDlg(QWidget* parent = nullptr);

    void SetTitle(const QString& text);
    void SetCentered(bool value);
    // Appends the message; every "|" ends a line.
    void AddText(const QString& message);
    // Captions from a "|"-separated list ("" gives "OK"); a trailing "|" is dropped; more than
    // seven captions leave the rest, "|" included, on B7.
    void SetButtons(const QString& captions);

    // Lays out, shows modally, and resets when the showing ends, whatever ended it.
    int exec() override;
    // Does nothing: only the buttons end a showing (this keeps Escape and close requests out).
    void reject() override;

    // For tests and the layout.
    int DefaultButton() const { return default_button_; }
    int ButtonCount() const { return button_count_; }
    bool Centered() const { return centered_; }
    // Read-only plain text, never wrapped; its lines are Lines().
    QTextEdit* Desc() const { return desc_; }
    QWidget* Panel1() const { return panel_; }
    QPushButton* Button(int number) const;  // 1..7, nullptr outside that range
    QStringList Lines() const;              // the text, one entry per line

  protected:
    // A showing starts: the layout (spontaneous shows from the window system are left alone).
    void showEvent(QShowEvent* event) override;
    // Escape does not close; Return or Enter presses the button that has the focus, if any.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void Reset();   // FormCreate and the end of a showing
    void Layout();  // FormActivate
    void AppendLine(const QString& line);

    QTextEdit* desc_ = nullptr;
    QWidget* panel_ = nullptr;
    QPushButton* buttons_[7] = {};
    QStringList lines_;  // the text of Desc, one entry per line
    qint16 default_button_ = 0;
    qint16 button_count_ = 0;
    bool centered_ = true;
    bool shown_before_ = false;  // the canvas font: the form's at the first showing, Desc's later
};
