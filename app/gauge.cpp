// gauge.cpp: TGauge, a navy bar on white with the percentage in its middle.
#include "app/gauge.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace {

const QColor kBar(0x00, 0x00, 0x80);  // navy
const QColor kBack(Qt::white);
const QColor kFrame(Qt::gray);

}  // namespace

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize TGauge::sizeHint() const {
    return QSize(437, 17);
}

void TGauge::SetProgress(int value) {
    const int clamped = std::clamp(value, 0, 100);
    if (clamped == progress_) return;
    progress_ = clamped;
    update();  // painted at the next frame: values set in between cost no paint
}

void TGauge::paintEvent(QPaintEvent* /*event*/) {
    ++paint_count_;
    QPainter painter(this);
    const QRect outer = rect();
    painter.fillRect(outer, kFrame);
    const QRect inner = outer.adjusted(1, 1, -1, -1);
    if (inner.isEmpty()) return;

    const int filled = inner.width() * progress_ / 100;
    const QRect bar(inner.left(), inner.top(), filled, inner.height());
    const QRect rest(inner.left() + filled, inner.top(), inner.width() - filled, inner.height());
    painter.fillRect(bar, kBar);
    painter.fillRect(rest, kBack);

    // The text in white where it stands over the bar, in navy where it stands over white.
    const QString text = QString::number(progress_) + QLatin1Char('%');
    painter.setFont(font());
    painter.setClipRect(bar);
    painter.setPen(kBack);
    painter.drawText(inner, Qt::AlignCenter, text);
    painter.setClipRect(rest);
    painter.setPen(kBar);
    painter.drawText(inner, Qt::AlignCenter, text);
}
