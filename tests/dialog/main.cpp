// main.cpp: runs the dialog, font and gauge test classes in one QApplication.
#include <QApplication>

#include "tests/dialog/suites.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int failed = 0;
    failed += RunTozmDlgTests(argc, argv);
    failed += RunPickFontTests(argc, argv);
    failed += RunGaugeTests(argc, argv);
    return failed == 0 ? 0 : 1;
}
