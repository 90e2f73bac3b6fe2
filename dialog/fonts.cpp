// fonts.cpp: PickFont, the named fonts of the windows on the machine's own families.
#include "dialog/fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#include <algorithm>
#include <array>

namespace {

enum class Kind { kSerif, kSans, kFixed };

struct Substitute {
    const char* designed;  // the name the windows use
    Kind kind;
    std::array<const char*, 2> families;  // metric-compatible first, then a common look-alike
};

constexpr std::array<Substitute, 4> kSubstitutes = {{
    {"Times New Roman", Kind::kSerif, {"Liberation Serif", "DejaVu Serif"}},
    {"Arial", Kind::kSans, {"Liberation Sans", "DejaVu Sans"}},
    {"MS Sans Serif", Kind::kSans, {"Liberation Sans", "DejaVu Sans"}},
    {"Courier New", Kind::kFixed, {"Liberation Mono", "DejaVu Sans Mono"}},
}};

// The kind of a font that is none of the designed four, guessed from its name.
Kind KindByName(const QString& family) {
    const QString name = family.toLower();
    for (const char* word : {"mono", "courier", "fixed", "console", "typewriter"}) {
        if (name.contains(QLatin1String(word))) return Kind::kFixed;
    }
    if (name.contains(QLatin1String("sans"))) return Kind::kSans;
    for (const char* word : {"serif", "times", "roman", "georgia", "garamond"}) {
        if (name.contains(QLatin1String(word))) return Kind::kSerif;
    }
    return Kind::kSans;
}

// The machine's family of that name, spelt as the database spells it; empty when it has none.
QString Installed(const QStringList& families, const QString& name) {
    const auto it = std::find_if(families.begin(), families.end(), [&](const QString& family) {
        return family.compare(name, Qt::CaseInsensitive) == 0;
    });
    return it == families.end() ? QString() : *it;
}

// The family the machine uses for a kind of font, resolved through the font matcher so that it is
// a real family of the database.
QString FamilyOfKind(const QStringList& families, Kind kind) {
    QFont probe;
    switch (kind) {
        case Kind::kSerif:
            probe.setStyleHint(QFont::Serif);
            probe.setFamily(QStringLiteral("serif"));
            break;
        case Kind::kSans:
            probe.setStyleHint(QFont::SansSerif);
            probe.setFamily(QStringLiteral("sans-serif"));
            break;
        case Kind::kFixed:
            probe = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            probe.setStyleHint(QFont::Monospace);
            probe.setFixedPitch(true);
            break;
    }
    QString found = Installed(families, QFontInfo(probe).family());
    if (found.isEmpty() && !families.isEmpty()) found = families.front();
    return found;
}

}  // namespace

QFont PickFont(const QString& family, int pixel_size, bool bold) {
    const QStringList families = QFontDatabase::families();
    QString chosen = Installed(families, family);
    if (chosen.isEmpty()) {
        const auto designed =
            std::find_if(kSubstitutes.begin(), kSubstitutes.end(), [&](const Substitute& s) {
                return family.compare(QLatin1String(s.designed), Qt::CaseInsensitive) == 0;
            });
        const Kind kind = designed == kSubstitutes.end() ? KindByName(family) : designed->kind;
        if (designed != kSubstitutes.end()) {
            for (const char* candidate : designed->families) {
                chosen = Installed(families, QLatin1String(candidate));
                if (!chosen.isEmpty()) break;
            }
        }
        if (chosen.isEmpty()) chosen = FamilyOfKind(families, kind);
    }

    QFont font;
    if (!chosen.isEmpty()) font.setFamily(chosen);
    font.setPixelSize(std::max(1, pixel_size));
    font.setBold(bold);
    return font;
}
