// gauge_test.cpp: TGauge holds 0..100, paints at the next turn of the event loop and only when the
// percentage changes (many values within one turn paint once, the last), and draws its bar in navy
// on white.
#include <QImage>
#include <QtTest/QtTest>

#include "app/gauge.h"
#include "tests/dialog/suites.h"

class TGaugeTest : public QObject {
    Q_OBJECT

  private slots:
    void HoldsTheValueWithinRange_data();
    void HoldsTheValueWithinRange();
    void PaintsOnlyOnChange();
    void PaintsOnceForManyValuesInOneTurn();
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

namespace {

// The paints that are due now.
void TurnTheEventLoop() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace

void TGaugeTest::PaintsOnlyOnChange() {
    TGauge gauge;
    gauge.resize(gauge.sizeHint());
    gauge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gauge));
    TurnTheEventLoop();

    struct Step {
        int value;
        int shown;
        bool paints;
    };
    const Step steps[] = {
        {10, 10, true}, {10, 10, false},  {11, 11, true},    {-3, 0, true},     {-7, 0, false},
        {0, 0, false},  {150, 100, true}, {101, 100, false}, {100, 100, false}, {99, 99, true},
    };
    for (const Step& step : steps) {
        const int before = gauge.PaintCount();
        gauge.SetProgress(step.value);
        QCOMPARE(gauge.Progress(), step.shown);
        QCOMPARE(gauge.PaintCount(), before);  // not at once: the caller goes on
        TurnTheEventLoop();
        QCOMPARE(gauge.PaintCount(), before + (step.paints ? 1 : 0));
    }
}

void TGaugeTest::PaintsOnceForManyValuesInOneTurn() {
    TGauge gauge;
    gauge.resize(gauge.sizeHint());
    gauge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gauge));
    TurnTheEventLoop();
    const int before = gauge.PaintCount();
    for (int value = 0; value <= 100; value += 5) gauge.SetProgress(value);
    gauge.SetProgress(0);
    TurnTheEventLoop();
    QCOMPARE(gauge.PaintCount(), before + 1);
    QCOMPARE(gauge.Progress(), 0);
    // The paint showed the last value: the bar is empty at its left end.
    const QImage image = gauge.grab().toImage();
    QCOMPARE(image.pixelColor(4, image.height() / 2), QColor(Qt::white));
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
