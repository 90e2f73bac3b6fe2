// gauge.h: TGauge, the progress gauge of the main window.
//
// A horizontal bar from 0 to 100 drawn in navy on white, with the percentage written in its
// middle. SetProgress holds the value within 0..100 and repaints at once (not at the next turn of
// the event loop: a build runs inside a button's handler and processes no events), and only when
// the whole percentage shown changes.
#pragma once

#include <QWidget>

class TGauge : public QWidget {
    Q_OBJECT

  public:
    explicit TGauge(QWidget* parent = nullptr);

    int Progress() const { return progress_; }
    void SetProgress(int value);

    // How often the gauge was painted (tests).
    int PaintCount() const { return paint_count_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int progress_ = 0;
    int paint_count_ = 0;
};
