// fonts_test.cpp: PickFont gives a family the machine has, the designed one where it exists, its
// metric-compatible substitute otherwise, of the named font's kind (fixed pitch or not, by the
// glyphs' advances), and keeps the pixel size.
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QtTest/QtTest>

#include "dialog/fonts.h"
#include "tests/dialog/suites.h"

namespace {

bool Has(const QString& family) {
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

// Whether the font draws every glyph of a sample with the same advance, which is what fixed pitch
// means to the windows. QFontInfo::fixedPitch() is not that: it follows the font matcher's spacing
// mark, which some fonts lack though every Latin glyph has one advance (fontconfig gives Noto Sans
// Mono none, since a few of its other glyphs are wider).
bool SameAdvances(const QFont& font) {
    const QFontMetrics metrics(font);
    const int advance = metrics.horizontalAdvance(QLatin1Char('M'));
    for (const QChar c : QStringLiteral("iWl.0 _m|")) {
        if (metrics.horizontalAdvance(c) != advance) return false;
    }
    return true;
}

}  // namespace

class PickFontTest : public QObject {
    Q_OBJECT

  private slots:
    void GivesAFamilyTheMachineHas_data();
    void GivesAFamilyTheMachineHas();
};

void PickFontTest::GivesAFamilyTheMachineHas_data() {
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixel_size");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("substitute");  // expected when the family is missing; "" = any
    QTest::addColumn<bool>("fixed_pitch");

    QTest::newRow("Times New Roman")
        << "Times New Roman" << 13 << false << "Liberation Serif" << false;
    QTest::newRow("Arial") << "Arial" << 13 << false << "Liberation Sans" << false;
    QTest::newRow("MS Sans Serif bold")
        << "MS Sans Serif" << 11 << true << "Liberation Sans" << false;
    QTest::newRow("Courier New") << "Courier New" << 12 << false << "Liberation Mono" << true;
    QTest::newRow("other case") << "arial" << 9 << false << "Liberation Sans" << false;
    QTest::newRow("installed family kept") << "DejaVu Sans" << 15 << false << "" << false;
    QTest::newRow("unknown") << "No Such Family At All" << 17 << false << "" << false;
    QTest::newRow("unknown fixed pitch") << "Nosuch Mono" << 10 << false << "" << true;
    QTest::newRow("zero size") << "Arial" << 0 << false << "Liberation Sans" << false;
}

void PickFontTest::GivesAFamilyTheMachineHas() {
    QFETCH(QString, family);
    QFETCH(int, pixel_size);
    QFETCH(bool, bold);
    QFETCH(QString, substitute);
    QFETCH(bool, fixed_pitch);

    const QFont font = PickFont(family, pixel_size, bold);
    QVERIFY2(Has(font.family()), qPrintable(font.family()));
    QCOMPARE(QFontInfo(font).family(), font.family());  // it resolves to itself
    QCOMPARE(font.pixelSize(), std::max(1, pixel_size));
    QCOMPARE(font.bold(), bold);
    if (Has(family)) {
        QCOMPARE(font.family().toLower(), family.toLower());
    } else if (!substitute.isEmpty() && Has(substitute)) {
        QCOMPARE(font.family(), substitute);
    }
    QVERIFY2(SameAdvances(font) == fixed_pitch, qPrintable(QFontInfo(font).family()));
}

int RunPickFontTests(int argc, char** argv) {
    PickFontTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "fonts_test.moc"
