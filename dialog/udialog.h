// udialog.h: the message dialog, TozmDlg.
//
// One modal dialog for every message the user must acknowledge: a title, lines of text (centred
// or left-justified) and up to seven buttons whose captions the caller chooses. Fill it with
// SetTitle, SetCentered, AddText and SetButtons, then call exec(): it lays itself out to its text
// and buttons (Qt's own font measurements) as the showing starts, returns 11 for button B1 up to
// 17 for B7, and resets itself when the showing ends, so every showing starts clean. The text
// always begins with a line of one space (the reset leaves it there).
#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;
class QPushButton;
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

    int exec() override;

    // For tests and the layout.
    int DefaultButton() const { return default_button_; }
    int ButtonCount() const { return button_count_; }
    bool Centered() const { return centered_; }
    QPlainTextEdit* Desc() const { return desc_; }
    QWidget* Panel1() const { return panel_; }
    QPushButton* Button(int number) const;  // 1..7
    QStringList Lines() const;              // the text, one entry per line

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void Reset();   // FormCreate and the end of a showing
    void Layout();  // FormActivate

    QPlainTextEdit* desc_ = nullptr;
    QWidget* panel_ = nullptr;
    QPushButton* buttons_[7] = {};
    qint16 default_button_ = 0;
    qint16 button_count_ = 0;
    bool centered_ = true;
    bool shown_before_ = false;  // the canvas font: the form's at the first showing, Desc's later
};
