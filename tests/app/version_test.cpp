// Tests of the version text: kinds 1 to 4 and the fallbacks of a version that cannot be read.
#include "app/version.h"

#include <gtest/gtest.h>

#include <string>

namespace pondrel {
namespace {

// Each row gives a version text, a kind and the text expected back. Kinds 1 to 3 keep that many
// numbers; 4, and likewise 0 and 7, give four, with 0 for a missing fourth. Leading zeros go, so
// "01.002.3" becomes "1.2.3". A text that breaks the form, or a number above 65535, reads as zeros
// cut to the kind.
TEST(VersionText, KindsAndFallbacks) {
    const struct {
        const char* version;
        int kind;
        const char* text;
    } cases[] = {
        {"1.2.6", 1, "1"},
        {"1.2.6", 2, "1.2"},
        {"1.2.6", 3, "1.2.6"},
        {"1.2.6", 4, "1.2.6.0"},
        {"1.2.6", 0, "1.2.6.0"},
        {"1.2.6", 7, "1.2.6.0"},
        {"1.2.6.9", 4, "1.2.6.9"},
        {"01.002.3", 3, "1.2.3"},
        {"65535.0.0", 1, "65535"},
        {"", 1, "0"},
        {"", 2, "0.0"},
        {"", 3, "0.0.0"},
        {"", 4, "0.0.0.0"},
        {"1.2", 3, "0.0.0"},
        {"1.x.3", 2, "0.0"},
        {"1.2.3.4.5", 1, "0"},
        {"65536.0.0", 3, "0.0.0"},
        {"1..3", 3, "0.0.0"},
        {"1.2.3.", 3, "0.0.0"},
        {"-1.2.3", 3, "0.0.0"},
        {" 1.2.3", 3, "0.0.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VersionText(c.version, c.kind), c.text) << c.version << " kind " << c.kind;
}

TEST(VersionText, ProgramVersionIsTheBuildsOwn) {
    EXPECT_EQ(GetVersionText(3), PONDREL_VERSION);
    // All zeros is also the fallback for a text that cannot be read, and the line above would
    // still pass if PONDREL_VERSION itself were "0.0.0".
    EXPECT_NE(GetVersionText(3), "0.0.0");
    EXPECT_EQ(GetVersionText(4), std::string(PONDREL_VERSION) + ".0");
}

}  // namespace
}  // namespace pondrel
