/*
 * Turns setup entry records, the trailer and the digest footer into bytes and back. Each Encode
 * function has a Decode partner that must agree with it on field order and markers, so a change to
 * one needs the same change to the other. Integers in the trailer and footer pass through
 * AppendInt32 and LoadInt32. Shortcut names sit in a ShortcutNameSet, which allocates only once a
 * name is non-empty.
 */
#include "builder/setup_format.h"

#include <algorithm>

namespace pondrel {

ShortcutNameSet::ShortcutNameSet(const Names& names) {
    for (std::size_t k = 0; k < names.size(); ++k) Set(k, names[k]);
}

ShortcutNameSet::ShortcutNameSet(std::initializer_list<std::string> names) {
    std::size_t k = 0;
    // Names beyond kShortcutTypes are dropped; missing ones stay empty.
    for (const std::string& name : names)
        if (k < kShortcutTypes) Set(k++, name);
}

ShortcutNameSet& ShortcutNameSet::operator=(const ShortcutNameSet& other) {
    if (this != &other) names_ = other.names_ ? std::make_unique<Names>(*other.names_) : nullptr;
    return *this;
}

void ShortcutNameSet::Set(std::size_t k, std::string name) {
    if (!names_) {
        // An empty name needs no storage while there is none; once the names exist, it clears its
        // slot.
        if (name.empty()) return;
        names_ = std::make_unique<Names>();
    }
    names_->at(k) = std::move(name);
}

const ShortcutNameSet::Names& ShortcutNameSet::All() const {
    // One static empty value serves every set without storage, so the returned reference does not
    // dangle.
    static const Names kNone;
    return names_ ? *names_ : kNone;
}

void AppendInt32(std::string& out, std::int32_t value) {
    // Low byte first: 258 becomes 02 01 00 00, and -2 becomes FE FF FF FF.
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::int32_t LoadInt32(const std::uint8_t* p) {
    // Widening to unsigned first keeps a top byte of 0x80 or more from being shifted into an int's
    // sign bit.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

std::string EncodeRecord(const SetupRecord& record) {
    std::string out = record.OutputName + kFieldEnd;
    switch (record.RunOption) {
        case TRunOption::RunNone:
            out += kRunFlagNone;
            break;
        case TRunOption::RunNow:
            out += kRunFlagNow;
            break;
        case TRunOption::RunAtEnd:
            out += kRunFlagAtEnd;
            break;
    }
    // An empty name still writes its kFieldEnd, because DecodeRecord reads a fixed kShortcutTypes
    // fields.
    for (const std::string& name : record.ShortcutNames) out += name + kFieldEnd;
    // The prompt follows the rule byte in the same field; without ReplaceRule it is not written.
    if (record.ReplaceRule)
        out += kReplaceRule + record.HasPrompt;
    else
        out += kReplaceAlways;
    out += kFieldEnd;
    return out;
}

SetupRecord DecodeRecord(RecordFields& in) {
    SetupRecord record;
    record.OutputName = in.Text("the output name");
    // Taken before the read, so that a fault points at the flag itself and not past it.
    const std::int64_t flag_at = in.Offset();
    switch (in.Byte("the run flag")) {
        case kRunFlagNone:
            record.RunOption = TRunOption::RunNone;
            break;
        case kRunFlagNow:
            record.RunOption = TRunOption::RunNow;
            break;
        case kRunFlagAtEnd:
            record.RunOption = TRunOption::RunAtEnd;
            break;
        default:
            in.Fault("bad run flag", flag_at);
    }
    for (std::size_t k = 0; k < kShortcutTypes; ++k)
        record.ShortcutNames.Set(k, in.Text("a shortcut name"));
    const std::int64_t rule_at = in.Offset();
    const std::string rule = in.Text("the replace rule");
    // This rule must stand alone in its field, while the other may carry a prompt after its first
    // byte. An empty field matches neither.
    if (rule.size() == 1 && rule[0] == kReplaceAlways) {
        record.ReplaceRule = false;
    } else if (!rule.empty() && rule[0] == kReplaceRule) {
        record.ReplaceRule = true;
        record.HasPrompt = rule.substr(1);
    } else {
        in.Fault("bad replace rule", rule_at);
    }
    return record;
}

std::string EncodeTrailer(std::int32_t data_start) {
    std::string out(1, kFieldEnd);
    AppendInt32(out, data_start);
    return out;
}

// On false, data_start is left unchanged. On true it can be any 32-bit value, even negative, so
// its range is for the caller to check.
bool DecodeTrailer(const std::uint8_t (&trailer)[kTrailerSize], std::int32_t& data_start) {
    if (trailer[0] != kFieldEnd) return false;
    data_start = LoadInt32(trailer + 1);
    return true;
}

std::string EncodeDigestFooter(std::int32_t length) {
    std::string out(kDigestMagic, sizeof kDigestMagic);
    AppendInt32(out, kDigestVersion);
    AppendInt32(out, length);
    return out;
}

bool DecodeDigestFooter(const std::uint8_t (&footer)[kDigestFooterSize], std::int32_t& version,
                        std::int32_t& length) {
    // The cast matters where char is signed: a magic byte above 127 would otherwise compare as
    // negative and never match.
    if (!std::equal(footer, footer + sizeof kDigestMagic, kDigestMagic,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        return false;
    version = LoadInt32(footer + sizeof kDigestMagic);
    length = LoadInt32(footer + sizeof kDigestMagic + 4);
    return true;
}

}  // namespace pondrel
