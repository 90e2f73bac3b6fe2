// fonts.h: the named fonts of the windows, on any machine.
//
// The windows name their fonts as they were designed ("MS Sans Serif", "Times New Roman",
// "Arial", "Courier New") with a character height in pixels. PickFont returns that font when the
// machine has it, else the closest family the machine has: a metric-compatible one where it
// exists (Liberation Serif for Times New Roman, Liberation Sans for Arial and MS Sans Serif,
// Liberation Mono for Courier New), else the machine's own serif, sans-serif or fixed-pitch
// font, by the named font's kind. The pixel size is kept.
#pragma once

#include <QFont>
#include <QString>

// A missing family other than those four gets the machine's font of the kind its name suggests
// ("mono", "courier": fixed pitch; "serif" without "sans", "times", "roman": serif; else
// sans-serif). A pixel size below 1 counts as 1.
QFont PickFont(const QString& family, int pixel_size, bool bold = false);
