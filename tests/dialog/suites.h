// suites.h: the test classes of dialog_tests; each runner returns QTest::qExec's result.
#pragma once

int RunTozmDlgTests(int argc, char** argv);
int RunPickFontTests(int argc, char** argv);
int RunGaugeTests(int argc, char** argv);
