// gauge_test.cpp: TGauge holds 0..100, paints at once and only when the percentage changes, and
// draws its bar in navy on white.
#include <QImage>
#include <QtTest/QtTest>

#include "app/gauge.h"
#include "tests/dialog/suites.h"

class TGaugeTest : public QObject {
    Q_OBJECT

  private slots:
    void HoldsTheValueWithinRange_data();
    void HoldsTheValueWithinRange();
    void PaintsAtOnceOnlyOnChange();
    void DrawsTheBar_data();
    void DrawsTheBar();
};

void TGaugeTest::HoldsTheValueWithinRange_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("shown");

    QTest::newRow("below") << -5 << 0;
    QTest::newRow("far below") << std::numeric_limits<int>::min() << 0;
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("inside") << 42 << 42;
    QTest::newRow("full") << 100 << 100;
    QTest::newRow("above") << 150 << 100;
    QTest::newRow("far above") << std::numeric_limits<int>::max() << 100;
}

void TGaugeTest::HoldsTheValueWithinRange() {
    QFETCH(int, value);
    QFETCH(int, shown);

    TGauge gauge;
    gauge.SetProgress(value);
    QCOMPARE(gauge.Progress(), shown);
}

void TGaugeTest::PaintsAtOnceOnlyOnChange() {
    TGauge gauge;
    gauge.resize(gauge.sizeHint());
    gauge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gauge));
    QCoreApplication::processEvents();

    struct Step {
        int value;
        int shown;
        bool paints;
    };
    const Step steps[] = {
        {10, 10, true}, {10, 10, false},  {11, 11, true},    {-3, 0, true},     {-7, 0, false},
        {0, 0, false},  {150, 100, true}, {101, 100, false}, {100, 100, false}, {99, 99, true},
    };
    // No events are processed between the steps: a paint can only come from SetProgress itself.
    for (const Step& step : steps) {
        const int before = gauge.PaintCount();
        gauge.SetProgress(step.value);
        QCOMPARE(gauge.Progress(), step.shown);
        QCOMPARE(gauge.PaintCount(), before + (step.paints ? 1 : 0));
    }
}

void TGaugeTest::DrawsTheBar_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("left_navy");
    QTest::addColumn<bool>("right_navy");

    QTest::newRow("empty") << 0 << false << false;
    QTest::newRow("half") << 50 << true << false;
    QTest::newRow("full") << 100 << true << true;
}

void TGaugeTest::DrawsTheBar() {
    QFETCH(int, value);
    QFETCH(bool, left_navy);
    QFETCH(bool, right_navy);

    TGauge gauge;
    gauge.resize(gauge.sizeHint());
    gauge.SetProgress(value);
    const QImage image = gauge.grab().toImage();
    const QColor navy(0x00, 0x00, 0x80);
    const QColor white(Qt::white);
    // Near both ends, clear of the percentage in the middle.
    const int y = image.height() / 2;
    QCOMPARE(image.pixelColor(4, y), left_navy ? navy : white);
    QCOMPARE(image.pixelColor(image.width() - 5, y), right_navy ? navy : white);
    // The percentage is written in the middle: not all of it is bar or background.
    bool text_seen = false;
    for (int x = image.width() / 2 - 10; x < image.width() / 2 + 10 && !text_seen; ++x) {
        for (int row = 0; row < image.height() && !text_seen; ++row) {
            const QColor c = image.pixelColor(x, row);
            text_seen = value < 50 ? c != white : c != navy;
        }
    }
    QVERIFY(text_seen);
}

int RunGaugeTests(int argc, char** argv) {
    TGaugeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "gauge_test.moc"
