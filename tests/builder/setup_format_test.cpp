// The setup file format shared by the writer and the reader: every record shape through
// EncodeRecord and back through DecodeRecord, its bytes as docs/setup-file-format.md lays them
// out, and the trailer.

#include "builder/setup_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace pondrel {
namespace {

// The fields of a record held in a string; a fault is thrown as a runtime_error naming it.
class StringFields final : public RecordFields {
  public:
    explicit StringFields(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string Text(const char* what) override {
        // The search starts at at_, so an end mark standing right there gives an empty text and is
        // no fault. When none is left, at_ has not moved yet and the fault names the start of the
        // field.
        const std::size_t end = bytes_.find(kFieldEnd, at_);
        if (end == std::string::npos) Fault(std::string(what) + " runs past the end", Offset());
        std::string text = bytes_.substr(at_, end - at_);
        at_ = end + 1;
        return text;
    }
    // A single byte has no end mark after it: in "1Demo|" the text begins right behind the flag.
    std::uint8_t Byte(const char* what) override {
        if (at_ >= bytes_.size()) Fault(std::string(what) + " runs past the end", Offset());
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    std::int64_t Offset() const override { return static_cast<std::int64_t>(at_); }
    // The offset is passed in because a decoder may fault a byte it has already taken. After the
    // flag of "a|3|" at_ is 3, yet the fault must name 2.
    [[noreturn]] void Fault(const std::string& fault, std::int64_t offset) const override {
        throw std::runtime_error(fault + " at " + std::to_string(offset));
    }
    bool AtEnd() const { return at_ == bytes_.size(); }

  private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Both directions are held against the same literal bytes, so an encoder and a decoder that were
// wrong in the same way would still fail here.
TEST(SetupFormat, RecordsRoundTripByteForByte) {
    struct Case {
        SetupRecord record;
        std::string bytes;  // as the byte table shows them
    } const cases[] = {
        {{"", TRunOption::RunNone, {}, false, ""}, "|0|||||0|"},
        {{"c:\\demo\\demo.exe", TRunOption::RunNow, {"Demo", "", "", "", ""}, false, ""},
         "c:\\demo\\demo.exe|1Demo|||||0|"},
        {{"a.txt", TRunOption::RunAtEnd, {"d", "s", "p", "m", "t"}, true, ""},
         "a.txt|2d|s|p|m|t|1|"},
        {{"b", TRunOption::RunNone, {}, true, "Replace b?"}, "b|0|||||1Replace b?|"},
        // A prompt that itself begins like a rule stays the prompt.
        {{"c", TRunOption::RunNone, {}, true, "0"}, "c|0|||||10|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(EncodeRecord(c.record), c.bytes);
        StringFields in(c.bytes);
        const SetupRecord back = DecodeRecord(in);
        // Without this a decoder that stopped before the last end mark could still give equal
        // fields.
        EXPECT_TRUE(in.AtEnd());
        EXPECT_EQ(back.OutputName, c.record.OutputName);
        EXPECT_EQ(back.RunOption, c.record.RunOption);
        EXPECT_EQ(back.ShortcutNames, c.record.ShortcutNames);
        EXPECT_EQ(back.ReplaceRule, c.record.ReplaceRule);
        EXPECT_EQ(back.HasPrompt, c.record.HasPrompt);
    }
    // With every text empty a record takes nine bytes, "|0|||||0|", which puts kMinRecord at 13.
    EXPECT_EQ(static_cast<std::int64_t>(EncodeRecord({}).size()) + 4, kMinRecord);
}

// Counted from 0, the name and its end mark take 0 and 1, the flag 2, the five shortcut ends 3 to
// 7 and the rule 8. A rule of '0' must be followed by its end mark at once, so "00|" is refused at
// the rule itself.
TEST(SetupFormat, DecodeRefusesOtherFlagsAndRulesWhereTheyStand) {
    struct Case {
        const char* bytes;
        const char* fault;
    } const cases[] = {
        {"a|3|||||0|", "bad run flag at 2"},      {"a||||||0|", "bad run flag at 2"},
        {"a|0|||||00|", "bad replace rule at 8"}, {"a|0|||||2|", "bad replace rule at 8"},
        {"a|0||||||", "bad replace rule at 8"},
    };
    for (const Case& c : cases) {
        StringFields in(c.bytes);
        try {
            DecodeRecord(in);
            ADD_FAILURE() << c.bytes << " decoded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.fault) << c.bytes;
        }
    }
}

TEST(SetupFormat, TrailerNamesTheDataStart) {
    for (const std::int32_t start :
         {0, 1, 0x12345678, std::numeric_limits<std::int32_t>::max(), -1}) {
        const std::string trailer = EncodeTrailer(start);
        // An ASSERT, since the copy below writes the whole trailer into an array of kTrailerSize
        // bytes.
        ASSERT_EQ(trailer.size(), static_cast<std::size_t>(kTrailerSize));
        std::uint8_t bytes[kTrailerSize];
        std::copy(trailer.begin(), trailer.end(), bytes);
        std::int32_t back = 0;
        EXPECT_TRUE(DecodeTrailer(bytes, back));
        EXPECT_EQ(back, start);
    }
    // The lowest byte comes first after the '|'. None of the four is zero, as the string made from
    // this literal would end there.
    EXPECT_EQ(EncodeTrailer(0x04030201), std::string("|\x01\x02\x03\x04"));
    std::uint8_t bad[kTrailerSize] = {'!', 0, 0, 0, 0};
    std::int32_t unused = 0;
    EXPECT_FALSE(DecodeTrailer(bad, unused));
}

}  // namespace
}  // namespace pondrel
