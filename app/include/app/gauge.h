// gauge.h: TGauge, the progress gauge of the main window.
//
// A horizontal bar from 0 to 100 drawn in navy on white inside a thin grey frame, with the
// percentage ("47%") written in its middle: white where it stands over the bar, navy elsewhere.
// SetProgress holds the value within 0..100 and, only when the whole percentage shown changes,
// asks for a paint at the next turn of the event loop: many values set within one turn are
// painted once, showing the last (the build runs off the window's thread, which keeps turning).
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

    // 437 x 17, the gauge of the main window as designed.
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int progress_ = 0;
    int paint_count_ = 0;
};
