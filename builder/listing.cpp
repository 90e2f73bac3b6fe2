/*
 * Turns the parsed contents of a setup file into lines of text for display, without reading or
 * checking the file itself. Text taken from the contents goes through PrintableText first, so a
 * line break inside a name cannot split or forge a line. Both reports keep the order of the
 * entries, and whether the digest table exists decides what the digest report and the note on
 * checking say.
 */
#include "builder/listing.h"

namespace pondrel {

namespace {

// `value` right-aligned in `width` columns ("%*lld").
std::string RightAligned(long long value, std::size_t width) {
    // A value wider than the column is kept whole, so a long number shifts the rest of its line
    // rather than losing digits.
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

}  // namespace

std::string PrintableText(std::string_view text) {
    std::string out(text);
    // Without the cast, bytes from 0x80 up would be negative where char is signed and turn into
    // '?'; so UTF-8 passes unchanged. One byte replaces one byte, which keeps the length.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string ShownName(std::string_view name) {
    if (name.size() <= kShownNameMax) return PrintableText(name);
    constexpr std::size_t kTail = 77;
    const auto continuation = [&name](std::size_t at) {
        return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
    };
    // The 3 is for the dots, so the result never passes kShownNameMax bytes. name[head] is the
    // first byte dropped: while it continues a character, the cut moves back to that character's
    // start.
    std::size_t head = kShownNameMax - kTail - 3;
    while (head > 0 && continuation(head)) --head;
    // Here the cut moves forward instead: if the tail would begin at the second byte of a
    // three-byte character, it starts two bytes later.
    std::size_t tail = name.size() - kTail;
    while (tail < name.size() && continuation(tail)) ++tail;
    return PrintableText(name.substr(0, head)) + "..." + PrintableText(name.substr(tail));
}

std::vector<std::string> ListingLines(const SetupFileContents& contents) {
    static constexpr const char* kKinds[kShortcutTypes] = {"desktop", "startup", "programs",
                                                           "start menu", "send to"};
    const auto quoted = [](const std::string& text) { return '"' + PrintableText(text) + '"'; };
    std::vector<std::string> lines;
    if (!contents.Question.empty()) lines.push_back("question: " + quoted(contents.Question));
    for (const SetupFileEntry& entry : contents.Entries) {
        std::vector<std::string> parts;
        if (entry.RunOption == TRunOption::RunNow) parts.push_back("run now");
        if (entry.RunOption == TRunOption::RunAtEnd) parts.push_back("run at end");
        // The index picks both label and name, so kKinds must stay in the order of ShortcutNames.
        for (int k = 0; k < kShortcutTypes; ++k)
            if (!entry.ShortcutNames[k].empty())
                parts.push_back(std::string(kKinds[k]) + " " + quoted(entry.ShortcutNames[k]));
        // A prompt counts only when ReplaceRule is set; a rule without one means "never replace".
        if (entry.ReplaceRule)
            parts.push_back(entry.HasPrompt.empty() ? "never replace"
                                                    : "ask " + quoted(entry.HasPrompt));
        std::string options;
        for (const std::string& part : parts) options += (options.empty() ? "" : ", ") + part;
        // "coded " and "stored" are both six characters wide, which keeps the size columns
        // aligned.
        const std::string sizes =
            std::string(entry.Block.coded ? "coded " : "stored") + " " +
            RightAligned(static_cast<long long>(entry.Block.length), 10) + " " +
            RightAligned(static_cast<long long>(entry.Block.original_size), 10) + "  ";
        lines.push_back(sizes + PrintableText(entry.OutputName) +
                        (options.empty() ? "" : "  (" + options + ")"));
    }
    return lines;
}

std::vector<std::string> DigestLines(const SetupFileContents& contents) {
    if (!contents.HasDigests) return {"no digest table"};
    std::vector<std::string> lines{"records  " + DigestHex(contents.RecordDigest)};
    // An entry without a digest still gets its line, with the digest left empty.
    for (const SetupFileEntry& entry : contents.Entries)
        lines.push_back("sha256  " + (entry.Digest ? DigestHex(*entry.Digest) : std::string()) +
                        "  " + PrintableText(entry.OutputName));
    return lines;
}

// The note begins with a space, ready to follow other text.
std::string CheckedBy(const SetupFileContents& contents) {
    return contents.HasDigests ? "" : " (no digest table: only the block sums were checked)";
}

}  // namespace pondrel
