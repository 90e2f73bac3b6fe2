// Tests of the setup file reader: round trips of hand-built setup files, every truncation of one,
// each fault the reader names with its offset, damaged coded blocks, the extraction paths of
// output names, and the folders made for an extraction.

#include <gtest/gtest.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "builder/listing.h"
#include "builder/output_names.h"
#include "builder/script.h"
#include "builder/setup_file.h"
#include "compress/compress.h"
#include "compress/expand.h"
#include "compress/stream.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Nothing is opened on disk under this name. SetupImage::Name returns it, and ExpectNamed requires
// each checked ESetupFile message to begin with it, so both must use the same constant.
constexpr const char* kFileName = "/setups/demo-setup.exe";

// A literal passed here ends at its first NUL, since string_view measures it that way. A char
// above 0x7F keeps its bit pattern: "\x90" becomes 0x90.
Bytes ToBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A setup file held in memory under a file name, read only. A seek outside the file is noted, so
// that a test can check that the reader never looks outside it.
class SetupImage final : public Stream {
  public:
    // Takes the bytes by value and keeps its own copy, so a cut made by ShrinkAfterReading never
    // changes the test's BuiltSetup.
    explicit SetupImage(Bytes bytes) : bytes_(std::move(bytes)) {}

    std::size_t Read(void* buf, std::size_t n) override {
        // A position at or past the end gives 0 bytes. The test also keeps the next line correct:
        // with pos_ beyond the size the difference would be negative and turn into a huge unsigned
        // count.
        if (pos_ < 0 || pos_ >= Size()) return 0;
        n = std::min(n, static_cast<std::size_t>(Size() - pos_));
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += static_cast<std::int64_t>(n);
        // By now pos_ has moved on, so pos_ - n is where this read began. The bytes asked for were
        // already copied, so the read that triggers the cut still succeeds in full.
        if (shrink_to_ && pos_ - static_cast<std::int64_t>(n) == shrink_after_) {
            bytes_.resize(*shrink_to_);
            // Disarms the cut, so that a later read at the same position does not cut again.
            shrink_to_.reset();
        }
        return n;
    }
    // Stream needs a Write, but nothing in these tests should write to a setup file being read.
    // The throw turns a stray write into a test failure.
    void Write(const void*, std::size_t) override {
        throw StreamError(std::string(kFileName) + ": opened for reading only");
    }
    void Seek(std::int64_t pos) override {
        // A seek exactly to Size() counts as inside, because the end is a legal position, for
        // example for an empty block. Only a negative position or one beyond the end is noted. The
        // position is set either way, and Read then returns 0.
        if (pos < 0 || pos > Size()) seeked_outside_ = true;
        pos_ = pos;
    }
    std::int64_t Position() const override { return pos_; }
    // Taken from the bytes held now, so after a cut the size shrinks too and a position that was
    // inside may lie past the end.
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    std::string Name() const override { return kFileName; }

    bool SeekedOutside() const { return seeked_outside_; }
    // After the next read that begins at `at`, the file holds only its first n bytes, as when it
    // is cut while read.
    void ShrinkAfterReading(std::int64_t at, std::size_t n) {
        shrink_after_ = at;
        shrink_to_ = n;
    }

  private:
    Bytes bytes_;
    std::int64_t pos_ = 0;
    // Sticky: once set it stays set, so a test can look at it once after a whole run of reads.
    bool seeked_outside_ = false;
    // Holds the new size while a cut is armed and is empty otherwise. An optional is needed
    // because 0 is a size a file can be cut to.
    std::optional<std::size_t> shrink_to_;
    std::int64_t shrink_after_ = 0;
};

// The block that the compression component writes for `original` with `method`.
Bytes MakeBlock(const Bytes& original, std::uint8_t method) {
    // source and block are separate streams; CompressStream's output goes to block, and its bytes
    // are returned as they stand, whether the component coded or stored the data.
    MemoryStream source(original), block;
    TCompress compress;
    compress.CompressStream(block, source, method);
    return block.Bytes();
}

// Text that codes well: a few words in a pseudo-random order.
Bytes Prose(std::size_t size, unsigned seed) {
    static constexpr std::string_view kWords[] = {"setup ", "demo ",    "file ", "folder ",
                                                  "the ",   "install ", "of ",   "program "};
    // The standard fixes the sequence of mt19937, and the plain modulo below avoids the library's
    // distributions, whose results may differ between implementations. A seed thus gives the same
    // text everywhere, and so the same file layout.
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) text += kWords[rng() % std::size(kWords)];
    // The loop stops only after a whole word, so the text may be a few bytes too long; this cuts
    // it to exactly the size asked for.
    text.resize(size);
    return ToBytes(text);
}

// Bytes without patterns, each the low eight bits of one generator number. The round trip uses
// them with kMethodLH5 to get blocks that are expected to come out stored.
Bytes Noise(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

// Writes the parts of a setup file in order; Offset() tells where the next part begins.
class SetupWriter {
  public:
    SetupWriter& Raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    SetupWriter& Text(std::string_view s) { return Raw(ToBytes(s)); }
    // A text field: the text and its '|'.
    SetupWriter& Field(std::string_view s) { return Text(s).Text("|"); }
    // Writes the value with its lowest byte first: 3 becomes 03 00 00 00 and -1 becomes FF FF FF
    // FF. The shift works on an unsigned copy so that negative values, which the fault cases need,
    // give their two's complement bytes.
    SetupWriter& Int32(std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
        return *this;
    }
    // Everything up to the block length: name, run flag, the five shortcut names, replace rule.
    SetupWriter& RecordHead(std::string_view name, char run = '0',
                            const std::array<std::string, kShortcutTypes>& shortcuts = {},
                            std::string_view rule = "0") {
        // The run flag is one raw byte with no '|' after it, unlike its neighbours. With empty
        // names and the rule "0" the head is 1 + 1 + 5 + 2 = 9 bytes; the block length brings the
        // smallest record to 13.
        Field(name).Raw({static_cast<std::uint8_t>(run)});
        for (const auto& s : shortcuts) Field(s);
        return Field(rule);
    }
    // Call it before writing a part to learn where that part will begin. The fault cases use this
    // to fix the expected offset.
    std::int64_t Offset() const { return static_cast<std::int64_t>(bytes_.size()); }

    // The file: what was written, then the trailer with `header_size`.
    Bytes Finish(std::int32_t header_size) const {
        // Works on a copy, so the writer itself gets no trailer and could be extended further. The
        // trailer is 5 bytes: '|' and the 32-bit installer size.
        SetupWriter w = *this;
        w.Text("|").Int32(header_size);
        return w.bytes_;
    }

  private:
    Bytes bytes_;
};

// Describes one entry twice over: what BuildSetup writes, and what ReadSetupFile must report for
// it. Fields left out of an initializer give an entry that is not run, has no shortcuts and is not
// to be replaced.
struct EntrySpec {
    std::string name;
    char run = '0';
    std::array<std::string, kShortcutTypes> shortcuts;
    // "0" means no replacing, "1" replacing without a prompt, and "1" followed by text replacing
    // with that text as the prompt. So "1prompt" must read back as ReplaceRule true and HasPrompt
    // "prompt".
    std::string rule = "0";
    Bytes original;
    std::uint8_t method = kMethodLH5;
    // Not used when building. The method only asks for coding, and the component may still store
    // the data, so the round trip compares this with what the reader says about the block.
    bool coded = false;  // what the block is expected to be
};

// The three vectors run parallel to the entries: index i gives where record i begins, where its
// block begins, and the block's bytes. block_at points just past the 4-byte length.
struct BuiltSetup {
    Bytes bytes;
    std::vector<std::int64_t> record_at;
    std::vector<std::int64_t> block_at;
    std::vector<Bytes> blocks;
};

// Lays the file out as installer, question, records and trailer, and notes the offsets on the way.
// The records follow each other without padding, so each one begins where the previous block ends.
BuiltSetup BuildSetup(const Bytes& header, std::string_view question,
                      const std::vector<EntrySpec>& entries) {
    BuiltSetup built;
    SetupWriter w;
    w.Raw(header).Field(question);
    for (const EntrySpec& e : entries) {
        built.blocks.push_back(MakeBlock(e.original, e.method));
        // The reference is good only until the next push_back into blocks, which may move the
        // elements. It is used only within this pass of the loop.
        const Bytes& block = built.blocks.back();
        built.record_at.push_back(w.Offset());
        w.RecordHead(e.name, e.run, e.shortcuts, e.rule)
            .Int32(static_cast<std::int32_t>(block.size()));
        built.block_at.push_back(w.Offset());
        w.Raw(block);
    }
    // The trailer must carry the exact installer length, since that is how a reader finds where
    // the question begins.
    built.bytes = w.Finish(static_cast<std::int32_t>(header.size()));
    return built;
}

// Maps the flag byte to the option the reader must report. Everything but '1' and '2' falls to
// RunNone, which suits the specs here, as they otherwise use only '0'; bad flags are covered by
// the fault cases.
TRunOption RunOptionOf(char flag) {
    switch (flag) {
        case '1':
            return TRunOption::RunNow;
        case '2':
            return TRunOption::RunAtEnd;
        default:
            return TRunOption::RunNone;
    }
}

// Checks the shape of an ESetupFile: "<file>: <fault> at offset <offset>".
void ExpectNamed(const ESetupFile& e) {
    // Rebuilds the message from Fault() and Offset(), so the text and the two accessors cannot
    // drift apart. A fault "bad trailer" at 39 must read "/setups/demo-setup.exe: bad trailer at
    // offset 39".
    EXPECT_EQ(std::string(e.what()), std::string(kFileName) + ": " + e.Fault() + " at offset " +
                                         std::to_string(e.Offset()));
}

// --- round trips ------------------------------------------------------------------------------

struct RoundTripCase {
    const char* what;
    Bytes header;
    std::string question;
    std::vector<EntrySpec> entries;
};

// The entries differ in run flag, shortcuts, rule, size and method, so that blocks of both kinds
// appear, some next to each other in one file. The final bool of an entry is whether its block
// must be reported as coded.
std::vector<RoundTripCase> RoundTripCases() {
    const std::array<std::string, kShortcutTypes> all_five = {
        "Demo on the desktop", "Demo at start-up", "Demo (programs)", "Demo menu", "Send to demo"};
    // Data that starts like a coded block would be ambiguous if it were stored as it is, because
    // the signature is what marks a block as coded. The case therefore expects it to come out
    // coded, short as it is, and to extract to the same bytes.
    Bytes signature_first(kBlockSignature, kBlockSignature + 5);
    signature_first.resize(kBlockHeaderSize, 'x');
    return {
        {"no installer, no question, one stored entry",
         {},
         "",
         {{"readme.txt", '0', {}, "0", ToBytes("short text"), kMethodLH5, false}}},
        {"installer and question, no entries", ToBytes("MZ\x90 installer"), "Install demo?", {}},
        {"every option",
         ToBytes("MZ installer program"),
         "Install the demo?",
         {{"c:\\program files\\demo\\demo.exe", '1', all_five, "0", Prose(3000, 1), kMethodLH5,
           true},
          {"c:\\program files\\demo\\readme.txt",
           '2',
           {"", "", "Readme", "", ""},
           "1",
           ToBytes("stored because it is short"),
           kMethodLH5,
           false},
          {"empty.dat", '0', {"", "Empty", "", "", ""}, "1prompt", {}, kMethodLH5, false},
          {"noise.bin", '2', {}, "1Replace the noise?", Noise(500, 2), kMethodLH5, false},
          {"stored.txt",
           '1',
           {"", "", "", "", "Stored"},
           "0",
           Prose(400, 3),
           kMethodStore,
           false}}},
        {"no installer, a question, blocks longer than the read buffer",
         {},
         "Go on?",
         {{"a\\one.txt", '0', {}, "0", Prose(100, 4), kMethodLH5, true},
          {"a\\two.bin", '0', {}, "1", Noise(70000, 5), kMethodLH5, false},
          {"a\\three.txt", '0', {}, "1", Prose(70000, 5), kMethodLH5, true}}},
        {"an original that begins with the block signature",
         ToBytes("HDR"),
         "",
         {{"sig.bin", '0', {}, "0", signature_first, kMethodLH5, true}}},
    };
}

// Builds each file, reads it back and compares every entry with its spec and with the offsets
// noted by BuildSetup. Each entry is then extracted and verified from the same stream, which shows
// that the offsets the reader reports are enough to find the data again.
TEST(SetupFileRead, RoundTrip) {
    for (const RoundTripCase& c : RoundTripCases()) {
        SCOPED_TRACE(c.what);
        const BuiltSetup built = BuildSetup(c.header, c.question, c.entries);
        SetupImage file(built.bytes);
        const SetupFileContents contents = ReadSetupFile(file);
        EXPECT_EQ(contents.FileSize, static_cast<std::int64_t>(built.bytes.size()));
        EXPECT_EQ(contents.HeaderSize, static_cast<std::int64_t>(c.header.size()));
        EXPECT_EQ(contents.Question, c.question);
        ASSERT_EQ(contents.Entries.size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const EntrySpec& want = c.entries[i];
            const SetupFileEntry& got = contents.Entries[i];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(got.OutputName, want.name);
            EXPECT_EQ(got.RunOption, RunOptionOf(want.run));
            EXPECT_EQ(got.ShortcutNames, want.shortcuts);
            EXPECT_EQ(got.ReplaceRule, want.rule != "0");
            // The prompt is what follows the leading '1', so a rule of just "1" gives an empty
            // prompt, the same as "0". ReplaceRule is what tells those two apart.
            EXPECT_EQ(got.HasPrompt, want.rule == "0" ? "" : want.rule.substr(1));
            EXPECT_EQ(got.RecordOffset, built.record_at[i]);
            EXPECT_EQ(got.BlockOffset, built.block_at[i]);
            EXPECT_EQ(got.Block.coded, want.coded);
            // The length is that of the block as written in the file, while original_size below is
            // that of the data before coding. For a stored block the two are equal.
            EXPECT_EQ(got.Block.length, static_cast<std::int64_t>(built.blocks[i].size()));
            EXPECT_EQ(got.Block.original_size, static_cast<std::int64_t>(want.original.size()));

            MemoryStream out;
            ExtractEntry(file, got, out);
            EXPECT_EQ(out.Bytes(), want.original);
            // Runs after ExtractEntry has moved the stream, so VerifyEntry must find the block
            // from the entry and not rely on the current position.
            EXPECT_NO_THROW(VerifyEntry(file, got));
        }
        // Checked after the extractions too, so seeks made while decoding count as well as those
        // made while reading the records.
        EXPECT_FALSE(file.SeekedOutside());
    }
}

TEST(SetupFileRead, ExtractReportsProgressUpToTheOriginalSize) {
    const Bytes original = Prose(50000, 6);
    const BuiltSetup built = BuildSetup(ToBytes("HDR"), "", {{"big.txt", '0', {}, "0", original}});
    SetupImage file(built.bytes);
    const SetupFileContents contents = ReadSetupFile(file);
    ASSERT_EQ(contents.Entries.size(), 1u);
    // Starts below zero so that a first report of 0 bytes is accepted as in order.
    std::int64_t last_done = -1;
    bool ordered = true;
    MemoryStream out;
    ExtractEntry(file, contents.Entries[0], out, [&](std::int64_t done, std::int64_t total) {
        // Equal values in a row are allowed, a step back is not. The result is gathered in a flag
        // that stays false once broken and is checked once at the end, rather than on each call.
        ordered = ordered && done >= last_done && total == 50000;
        last_done = done;
    });
    EXPECT_TRUE(ordered);
    // The last report must reach the full size, so that a display driven by it ends complete.
    EXPECT_EQ(last_done, 50000);
    EXPECT_EQ(out.Bytes(), original);
}

// Limits that are still accepted.
TEST(SetupFileRead, AcceptsTheLimits) {
    struct Case {
        const char* what;
        // A function rather than the bytes, so that each file is built only when its case runs.
        std::function<Bytes()> make;
        std::size_t entries;
    };
    // The smallest file is 6 bytes: the '|' that ends an empty question and the 5-byte trailer. In
    // the second case the installer takes 6 bytes, leaving only the question's '|' at offset 6;
    // one more would put the question on the trailer and is a fault. The limit kMaxTextField
    // counts the text without its '|'.
    const Case cases[] = {
        {"the smallest file: '|' and the trailer", [] { return SetupWriter().Text("|").Finish(0); },
         0},
        {"an installer that fills the file up to the question's '|'",
         [] { return SetupWriter().Text("HEADER").Text("|").Finish(6); }, 0},
        {"a question of kMaxTextField bytes",
         [] { return SetupWriter().Field(std::string(kMaxTextField, 'q')).Finish(0); }, 0},
        {"an output name of kMaxTextField bytes",
         [] {
             return SetupWriter()
                 .Field("")
                 .RecordHead(std::string(kMaxTextField, 'n'))
                 .Int32(0)
                 .Finish(0);
         },
         1},
        {"the smallest entry record (13 bytes, an empty block)",
         [] { return SetupWriter().Field("").RecordHead("").Int32(0).Finish(0); }, 1},
        {"a block that ends right at the trailer",
         [] { return SetupWriter().Field("").RecordHead("x").Int32(3).Text("abc").Finish(0); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetupImage file(c.make());
        const SetupFileContents contents = ReadSetupFile(file);
        ASSERT_EQ(contents.Entries.size(), c.entries);
        // These blocks are empty or short plain text, without the coded signature, so verifying
        // them checks that a stored block is accepted right up to the trailer.
        for (const auto& entry : contents.Entries) EXPECT_NO_THROW(VerifyEntry(file, entry));
    }
}

// --- truncation and faults --------------------------------------------------------------------

BuiltSetup SmallSetup() {
    // Has a short entry and a longer, word-like one, so that cuts fall in the text fields, the
    // lengths and both blocks. Keep it small: the tests below read it once for each possible cut.
    return BuildSetup(ToBytes("HDR"), "Go?",
                      {{"a.txt", '1', {"A", "", "", "", ""}, "1Replace?", ToBytes("hello")},
                       {"dir\\b.txt", '2', {}, "0", Prose(120, 7), kMethodLH5, true}});
}

// A cut file usually fails at its trailer, but its last 5 bytes may look like one. Cut to 20
// bytes, this file ends in "|||||", which reads as a trailer with installer size 0x7C7C7C7C =
// 2088533116; the size check has to refuse that one.
TEST(SetupFileRead, EveryTruncationIsAFaultNamingTheFileAndAnOffset) {
    const BuiltSetup built = SmallSetup();
    // Keeps the test quick, as every length below the full one is tried and each copies the bytes
    // again.
    ASSERT_LT(built.bytes.size(), 300u);
    for (std::size_t n = 0; n < built.bytes.size(); ++n) {
        SCOPED_TRACE("the first " + std::to_string(n) + " bytes");
        SetupImage file(Bytes(built.bytes.begin(), built.bytes.begin() + static_cast<long>(n)));
        try {
            ReadSetupFile(file);
            ADD_FAILURE() << "read without a fault";
        } catch (const ESetupFile& e) {
            ExpectNamed(e);
            EXPECT_GE(e.Offset(), 0);
            // An offset equal to n is allowed: it names the end of the data, where the next byte
            // would have been.
            EXPECT_LE(e.Offset(), static_cast<std::int64_t>(n));
        } catch (const std::exception& e) {
            // Any other exception is a failure, because callers get the file name and offset only
            // from ESetupFile.
            ADD_FAILURE() << "not an ESetupFile: " << e.what();
        }
        EXPECT_FALSE(file.SeekedOutside());
    }
}

// The file is cut at n after its trailer was read: the reader finds its end at n.
TEST(SetupFileRead, AFileCutWhileReadEndsEarlyWhereItWasCut) {
    const BuiltSetup built = SmallSetup();
    // The trailer begins here. Cuts at or after this point are left out, since the records would
    // still be whole and the trailer has already been read.
    const std::size_t data_end = built.bytes.size() - kTrailerSize;
    // Begins at 3, the length of "HDR", which is where the question begins. The reader skips the
    // installer, so from there on a cut falls into bytes it still has to read.
    for (std::size_t n = 3; n < data_end; ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        SetupImage file(built.bytes);
        file.ShrinkAfterReading(static_cast<std::int64_t>(data_end), n);  // the trailer
        try {
            ReadSetupFile(file);
            ADD_FAILURE() << "read without a fault";
        } catch (const ESetupFile& e) {
            EXPECT_EQ(e.Fault(), "the file ends early");
            // The offset must be the cut itself and not the start of the field being read, unlike
            // the faults where a field runs past the end of an unchanged file.
            EXPECT_EQ(e.Offset(), static_cast<std::int64_t>(n));
            ExpectNamed(e);
        }
    }
    // Cut inside a block after the file was read: decoding finds the end inside the block.
    for (std::size_t i = 0; i < built.block_at.size(); ++i) {
        const auto block_at = static_cast<std::size_t>(built.block_at[i]);
        for (std::size_t n = block_at; n < block_at + built.blocks[i].size(); ++n) {
            SCOPED_TRACE("entry " + std::to_string(i) + " cut at " + std::to_string(n));
            SetupImage file(built.bytes);
            const SetupFileContents contents = ReadSetupFile(file);
            // Arms the cut for a read that begins at offset 0. ReadSetupFile has finished by now,
            // so the entry's offset and length still describe the whole file.
            file.ShrinkAfterReading(0, n);
            std::uint8_t byte;
            file.Seek(0);
            // The byte is of no interest; this read is what sets off the cut, before VerifyEntry
            // touches the block.
            ASSERT_EQ(file.Read(&byte, 1), 1u);
            try {
                VerifyEntry(file, contents.Entries[i]);
                ADD_FAILURE() << "verified";
            } catch (const ESetupFile& e) {
                ExpectNamed(e);
                // The lower bound is the start of the block and the upper one the cut, so for a
                // cut at the block's first byte the offset must be exactly that byte.
                EXPECT_GE(e.Offset(), static_cast<std::int64_t>(block_at)) << e.what();
                EXPECT_LE(e.Offset(), static_cast<std::int64_t>(n)) << e.what();
            }
        }
    }
}

struct FaultCase {
    const char* what;
    // Makes the file and sets where the fault is expected.
    std::function<Bytes(std::int64_t& offset)> make;
    // The exact text Fault() must give, without file name and offset. Changing a message in the
    // reader means changing it here.
    std::string fault;
};

// The cases' offsets build on this length: "Install?" and its '|' end at 12 + 9 = 21, where the
// first record begins.
const Bytes kHeader = ToBytes("MZ installer");  // H = 12

// Each case breaks one thing in an otherwise well-formed file, so that only the named fault can be
// the cause. The small builders below return functions that make the file and store the expected
// offset in the same pass.
std::vector<FaultCase> FaultCases() {
    const auto h = static_cast<std::int32_t>(kHeader.size());
    // The file up to the first entry record.
    const auto start = [] {
        SetupWriter w;
        w.Raw(kHeader).Field("Install?");
        return w;
    };
    // A file whose one entry has `rule` as its replace rule.
    const auto with_rule = [=](std::string rule) {
        // Captures by copy, because the returned function is kept in the case list and runs after
        // FaultCases and its locals are gone.
        return [=](std::int64_t& at) {
            SetupWriter w = start();
            w.Field("a.txt").Text("0").Text("|||||");
            at = w.Offset();
            return w.Field(rule).Int32(0).Finish(h);
        };
    };
    // The flag's offset is 21 + 6 = 27, right after "a.txt|". The rest of the record is valid, so
    // the flag is the only thing wrong.
    const auto with_flag = [=](char flag) {
        return [=](std::int64_t& at) {
            SetupWriter w = start();
            w.Field("a.txt");
            at = w.Offset();
            return w.Raw({static_cast<std::uint8_t>(flag)})
                .Text("|||||")
                .Field("0")
                .Int32(0)
                .Finish(h);
        };
    };
    // Three data bytes follow the length, so 3 would be valid and 4 is the first value to run past
    // the end. The length sits at 21 + 14 = 35, and that is the expected offset, not the place
    // where the block would end.
    const auto with_length = [=](std::int32_t length) {
        return [=](std::int64_t& at) {
            SetupWriter w = start();
            w.RecordHead("a.txt");
            at = w.Offset();
            return w.Int32(length).Text("abc").Finish(h);
        };
    };
    // A coded block whose header field at `field` is replaced by `value`.
    const auto with_block_field = [=](int field, std::uint32_t value) {
        return [=](std::int64_t& at) {
            // Word-like text of this size is meant to come out coded. In a stored block the
            // patched bytes would be plain content and no fault.
            Bytes block = MakeBlock(Prose(200, 8), kMethodLH5);
            for (int i = 0; i < 4; ++i)
                block[static_cast<std::size_t>(field + i)] =
                    static_cast<std::uint8_t>(value >> (8 * i));
            SetupWriter w = start();
            w.RecordHead("a.txt").Int32(static_cast<std::int32_t>(block.size()));
            // The fault must point at the damaged field inside the block, not at the block's
            // start.
            at = w.Offset() + field;
            return w.Raw(block).Finish(h);
        };
    };
    // The file it gives ends at 21 + 14 + 4 + 3 = 42 before the trailer. Cases that break only the
    // trailer start from it, and the installer size of 42 below comes from this sum.
    const auto valid = [=] {
        SetupWriter w = start();
        w.RecordHead("a.txt").Int32(3).Text("abc");
        return w;
    };

    return {
        {"an empty file",
         [](std::int64_t& at) {
             at = 0;
             return Bytes{};
         },
         "too short for a setup file (0 bytes)"},
        {"five bytes",
         [](std::int64_t& at) {
             at = 0;
             // Finish alone gives the 5-byte trailer. That is one byte short of the smallest file,
             // which also needs the question's '|'.
             return SetupWriter().Finish(0);
         },
         "too short for a setup file (5 bytes)"},
        {"a bad trailer byte",
         [=](std::int64_t& at) {
             Bytes b = valid().Finish(h);
             at = static_cast<std::int64_t>(b.size()) - 5;
             b[b.size() - 5] = '!';
             return b;
         },
         "bad trailer"},
        {"a negative installer size",
         [=](std::int64_t& at) {
             Bytes b = valid().Finish(-1);
             at = static_cast<std::int64_t>(b.size()) - 4;
             return b;
         },
         "installer size -1 lies beyond the file"},
        {"an installer size at the trailer (no room for the question's '|')",
         [=](std::int64_t& at) {
             SetupWriter w = valid();
             // Offset() is where the trailer will begin, 42. The only '|' from there on belongs to
             // the trailer, and it must not be taken for the end of an empty question.
             Bytes b = w.Finish(static_cast<std::int32_t>(w.Offset()));
             at = static_cast<std::int64_t>(b.size()) - 4;
             return b;
         },
         "installer size 42 lies beyond the file"},
        {"the largest installer size",
         [=](std::int64_t& at) {
             Bytes b = valid().Finish(std::numeric_limits<std::int32_t>::max());
             at = static_cast<std::int64_t>(b.size()) - 4;
             return b;
         },
         "installer size 2147483647 lies beyond the file"},
        {"a question without '|'",
         [=](std::int64_t& at) {
             at = h;
             // The trailer's own '|' follows the text directly. The reader must stop the search at
             // the end of the data, or it would accept that byte as the end of the question.
             return SetupWriter().Raw(kHeader).Text("Install?").Finish(h);
         },
         "the question runs past the end of the data"},
        {"an output name running past the end",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             at = w.Offset();
             return w.Text("c:\\demo\\demo.exe").Finish(h);
         },
         "the output name runs past the end of the data"},
        {"a run flag past the end",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             // The name has exactly 12 characters, so with its '|' this record is 13 bytes, the
             // size of the smallest one. It passes the check for a minimal record and fails only
             // at the run flag, at offset 34.
             w.Field("twelve chars");
             at = w.Offset();
             return w.Finish(h);
         },
         "the run flag runs past the end of the data"},
        {"a shortcut name running past the end",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             w.Field("a.txt").Text("0").Field("Desktop");
             // Taken after the first shortcut, so the expected offset is the start of the name
             // that has no end, not that of the record or the list.
             at = w.Offset();
             return w.Text("Start-up").Finish(h);
         },
         "a shortcut name runs past the end of the data"},
        {"a replace rule running past the end",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             w.Field("a.txt").Text("0").Text("|||||");
             at = w.Offset();
             return w.Text("1Replace it?").Finish(h);
         },
         "the replace rule runs past the end of the data"},
        {"a block length running past the end",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             w.RecordHead("a.txt");
             at = w.Offset();
             // Only 3 of the 4 length bytes are there. The offset is where the length begins, not
             // where the bytes run out.
             return w.Raw({3, 0, 0}).Finish(h);
         },
         "the block length runs past the end of the data"},
        {"run flag '3'", with_flag('3'), "bad run flag"},
        {"run flag 'x'", with_flag('x'), "bad run flag"},
        {"run flag '|'", with_flag('|'), "bad run flag"},
        {"an empty replace rule", with_rule(""), "bad replace rule"},
        {"replace rule \"2\"", with_rule("2"), "bad replace rule"},
        {"replace rule \"0x\"", with_rule("0x"), "bad replace rule"},
        {"replace rule \"01\"", with_rule("01"), "bad replace rule"},
        {"block length -1", with_length(-1), "negative block length"},
        {"the most negative block length", with_length(std::numeric_limits<std::int32_t>::min()),
         "negative block length"},
        {"a block length one beyond the data", with_length(4),
         "block length 4 runs past the end of the data"},
        {"the largest block length", with_length(std::numeric_limits<std::int32_t>::max()),
         "block length 2147483647 runs past the end of the data"},
        {"an entry record of 12 bytes at the end",
         [=](std::int64_t& at) {
             SetupWriter w = valid();
             at = w.Offset();
             // Complete up to the block length: 4 + 1 + 5 + 2 = 12 bytes, one short of the
             // minimum. The record is refused as a whole at its start, before a field is blamed.
             return w.Text("abc|0|||||0|").Finish(h);
         },
         "an entry record runs past the end of the data"},
        {"one stray byte after the question",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             at = w.Offset();
             return w.Text("x").Finish(h);
         },
         "an entry record runs past the end of the data"},
        {"a question longer than kMaxTextField",
         [=](std::int64_t& at) {
             at = h;
             // One byte above the limit that AcceptsTheLimits shows to be accepted. The '|' is
             // present, so only the length is wrong.
             return SetupWriter().Raw(kHeader).Field(std::string(kMaxTextField + 1, 'q')).Finish(h);
         },
         "the question is longer than 65536 bytes"},
        {"an output name of 200000 bytes without '|'",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             at = w.Offset();
             // The name is both too long and without an end. The length limit must be reported, so
             // the reader has to give up at the limit instead of searching on to the end of the
             // data.
             return w.Text(std::string(200000, 'n')).Finish(h);
         },
         "the output name is longer than 65536 bytes"},
        {"a shortcut name longer than kMaxTextField",
         [=](std::int64_t& at) {
             SetupWriter w = start();
             // Two empty shortcuts come first, so the fault lies in the third and shows that the
             // limit and the offset apply to each field and not just to the first.
             w.Field("a.txt").Text("0").Field("").Field("");
             at = w.Offset();
             // The "||0|" ends the two shortcuts left and adds the rule, so the record is well
             // formed apart from the long name.
             return w.Field(std::string(kMaxTextField + 1, 's')).Text("||0|").Int32(0).Finish(h);
         },
         "a shortcut name is longer than 65536 bytes"},
        {"a coded block declaring a negative size", with_block_field(8, 0xFFFFFFFF),
         "negative original size -1"},
        {"a coded block with header flags", with_block_field(17, 1), "unknown header flags 1"},
    };
}

TEST(SetupFileRead, NamesEachFaultAndItsOffset) {
    for (const FaultCase& c : FaultCases()) {
        SCOPED_TRACE(c.what);
        // An offset no reader should report, so a case that forgets to set it fails instead of
        // passing by chance.
        std::int64_t at = -1;
        // Making the file also sets at, so this must come before the offset is compared below.
        SetupImage file(c.make(at));
        try {
            ReadSetupFile(file);
            ADD_FAILURE() << "read without a fault";
        } catch (const ESetupFile& e) {
            EXPECT_EQ(e.Fault(), c.fault);
            EXPECT_EQ(e.Offset(), at);
            ExpectNamed(e);
        }
        // Matters most for the huge sizes above: 2147483647 must be refused by arithmetic, not by
        // seeking there to find out.
        EXPECT_FALSE(file.SeekedOutside());
    }
}

// --- damaged coded blocks ---------------------------------------------------------------------

struct Damage {
    std::size_t at;  // in the block
    // Applied with XOR, so a mask that is not zero always changes the byte: 0x01 flips the lowest
    // bit and 0xFF all eight.
    std::uint8_t mask;
};

// The plain sum of the bytes, which does not depend on their order. For the 4000 bytes used here
// it is at most 4000 * 255 = 1020000, so it cannot wrap.
std::uint32_t Sum(const Bytes& b) {
    std::uint32_t s = 0;
    for (auto c : b) s += c;
    return s;
}

// Every bit, and every whole byte, of a coded block flipped in turn, from the original-size field
// on. (A changed signature or method id makes the block a stored one, which carries no check; the
// reserved byte 12 is not looked at.) Each change is either found, by ReadSetupFile or by decoding,
// as an ESetupFile whose offset lies inside the block, or what is decoded still has the declared
// size and byte sum: a change the block's checksum cannot tell (unused bits of the last byte, or
// another text with the same sum, which word-like data makes common).
TEST(SetupFileRead, DamageInsideACodedBlockIsFoundInsideIt) {
    const Bytes original = Prose(4000, 9);
    const BuiltSetup built =
        BuildSetup(ToBytes("HDR"), "Q", {{"x.txt", '0', {}, "0", original, kMethodLH5, true}});
    const std::int64_t block_at = built.block_at[0];
    const auto length = static_cast<std::int64_t>(built.blocks[0].size());
    // Makes sure there is a body of coded data to damage, so that the share of found damages at
    // the end means something.
    ASSERT_GT(length, 100);

    std::vector<Damage> damages;
    // Gives nine damages for each byte: eight single bits and the whole byte. The loop begins at
    // 8, where the original-size field begins.
    for (std::size_t at = 8; at < built.blocks[0].size(); ++at) {
        if (at == 12) continue;
        for (int bit = 0; bit < 8; ++bit)
            damages.push_back({at, static_cast<std::uint8_t>(1 << bit)});
        damages.push_back({at, 0xFF});
    }
    std::size_t found_count = 0;
    for (const Damage& d : damages) {
        SCOPED_TRACE("block byte " + std::to_string(d.at) + " ^ " + std::to_string(d.mask));
        Bytes bytes = built.bytes;
        bytes[static_cast<std::size_t>(block_at) + d.at] ^= d.mask;
        SetupImage file(bytes);
        std::optional<ESetupFile> found;
        // Declared outside the try, since the branch for damage that was not found looks at what
        // was extracted.
        MemoryStream out;
        try {
            const SetupFileContents contents = ReadSetupFile(file);
            ASSERT_EQ(contents.Entries.size(), 1u);
            try {
                VerifyEntry(file, contents.Entries[0]);
            } catch (const ESetupFile& e) {
                // Copies the exception, as the caught one ends with the handler and the checks
                // below still need its fault and offset.
                found = e;
            }
            // ExtractEntry finds the same fault.
            try {
                ExtractEntry(file, contents.Entries[0], out);
                // Together with the assertion in the handler this checks both directions: if
                // VerifyEntry found a fault ExtractEntry must throw too, and if it found none
                // ExtractEntry must not throw.
                EXPECT_FALSE(found);
            } catch (const ESetupFile& e) {
                ASSERT_TRUE(found);
                EXPECT_EQ(e.Fault(), found->Fault());
                EXPECT_EQ(e.Offset(), found->Offset());
            }
        } catch (const ESetupFile& e) {
            // Reached when ReadSetupFile itself refuses the block header, for example when the
            // flipped top bit makes the original size negative. No entry exists then, so nothing
            // is verified or extracted.
            found = e;
        }
        if (found) {
            ++found_count;
            ExpectNamed(*found);
            EXPECT_GE(found->Offset(), block_at) << found->what();
            // The end of the block is included, because data that runs out is noticed there.
            EXPECT_LE(found->Offset(), block_at + length) << found->what();
        } else {
            EXPECT_EQ(out.Bytes().size(), original.size());
            EXPECT_EQ(Sum(out.Bytes()), Sum(original));
        }
        EXPECT_FALSE(file.SeekedOutside());
    }
    // Without this the test would also pass if damage were hardly ever noticed, as the other
    // branch accepts output with the right size and sum. More than nine in ten must be found.
    EXPECT_GT(found_count, damages.size() * 9 / 10);
}

// A coded block whose header promises far more than its data holds: found as a fault inside the
// block, not by producing the promised size.
TEST(SetupFileRead, ACodedBlockPromisingTooMuchIsAFault) {
    Bytes block = MakeBlock(Prose(300, 10), kMethodLH5);
    // The largest size that is still positive as a signed 32-bit number. One more would be
    // negative and be refused by ReadSetupFile, and the decoder would never be reached.
    const std::uint32_t huge = 0x7FFFFFFF;
    for (int i = 0; i < 4; ++i)
        block[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(huge >> (8 * i));
    SetupWriter w;
    w.Text("HDR").Field("").RecordHead("x").Int32(static_cast<std::int32_t>(block.size()));
    const std::int64_t block_at = w.Offset();
    SetupImage file(w.Raw(block).Finish(3));
    const SetupFileContents contents = ReadSetupFile(file);
    ASSERT_EQ(contents.Entries.size(), 1u);
    // The reader takes the promised size as it is; only decoding can show that the data is too
    // short for it.
    EXPECT_EQ(contents.Entries[0].Block.original_size, 0x7FFFFFFF);
    try {
        VerifyEntry(file, contents.Entries[0]);
        ADD_FAILURE() << "verified";
    } catch (const ESetupFile& e) {
        ExpectNamed(e);
        EXPECT_GE(e.Offset(), block_at);
        EXPECT_LE(e.Offset(), block_at + static_cast<std::int64_t>(block.size()));
        // A fault met while decoding names the entry by its output name in quotes, so a user can
        // tell which file is damaged.
        EXPECT_NE(e.Fault().find("\"x\""), std::string::npos) << e.Fault();
    }
}

// --- extraction paths -------------------------------------------------------------------------

// The entries a reader keeps cost a small fixed amount each beyond their names: a setup file of
// empty-name records, 13 bytes each, once took some 400 bytes of memory per record. The heap in
// use is glibc's count; the sanitizers keep their own.
TEST(SetupFileRead, RecordsCostLittleMemoryEach) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs glibc's own heap figures";
#else
    constexpr int kRecords = 100'000;
    SetupWriter w;
    w.Text("HEAD").Field("");
    // Each record is 13 bytes, so the file is about 1.3 million bytes long, and a cost per record
    // adds up quickly.
    for (int i = 0; i < kRecords; ++i) w.RecordHead("").Int32(0);
    // Built before the first heap figure is taken, so the file's own bytes are not part of the
    // difference.
    MemoryStream file(w.Finish(4));
    const std::size_t before = ::mallinfo2().uordblks;
    // Must stay alive until the second figure is taken, or the memory of its entries would already
    // be given back.
    const SetupFileContents contents = ReadSetupFile(file);
    const std::size_t after = ::mallinfo2().uordblks;
    ASSERT_EQ(contents.Entries.size(), static_cast<std::size_t>(kRecords));
    // At 160 bytes each, the 100000 records may add at most 16 million bytes. The division spreads
    // any fixed cost over the records, so it hardly shows.
    EXPECT_LE((after - before) / kRecords, 160u) << "bytes per record";
#endif
}

// A name in a message: printable, and at most kShownNameMax bytes, its head and tail kept and
// never a character cut in two.
TEST(SetupFileShownName, CapsLongNamesBetweenCharacters) {
    // 5 + 300 + 9 = 314 bytes, with a head and a tail that can be recognised after the middle is
    // cut out.
    const std::string long_ascii = "head/" + std::string(300, 'x') + "/tail.txt";
    std::string long_utf8;
    while (long_utf8.size() < 400) long_utf8 += "\xC3\xA9";  // e-acute, two bytes each
    struct Case {
        std::string name;
        std::string begins, ends;
    } const cases[] = {
        {"a\x1b[31mb", "a?[31mb", "a?[31mb"},
        {std::string(kShownNameMax, 'y'), std::string(kShownNameMax, 'y'), "y"},
        {long_ascii, "head/xxx", "xxx/tail.txt"},
        {"\x1b" + long_ascii, "?head/", "/tail.txt"},
        {long_utf8, "\xC3\xA9", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begins);
        const std::string shown = ShownName(c.name);
        EXPECT_LE(shown.size(), kShownNameMax);
        EXPECT_TRUE(shown.starts_with(c.begins)) << shown;
        EXPECT_TRUE(shown.ends_with(c.ends)) << shown;
        // ESC and BEL are looked for in each result, whether the name was cut or not.
        EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos);
        if (c.name.size() > kShownNameMax) {
            EXPECT_NE(shown.find("..."), std::string::npos) << shown;
            const std::size_t dots = shown.find("...");
            // Both sides of the cut are whole UTF-8 characters.
            for (const std::size_t at : {dots, dots + 3}) {
                if (at < shown.size()) {
                    // UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80. A tail
                    // that began with the second half of an e-acute would fail here.
                    EXPECT_NE(static_cast<unsigned char>(shown[at]) & 0xC0, 0x80) << at;
                }
            }
        } else {
            // A name that fits must not be shortened or marked, only made printable.
            EXPECT_EQ(shown, PrintableText(c.name));
        }
    }
}

// Output names come from the setup file and may be absolute, have drives or climb with "..".
// ExtractPath has to turn each into a path that stays below the folder chosen for the extraction,
// or refuse it with an empty path.
TEST(SetupFileExtractPath, MapsOutputNamesToRelativePaths) {
    struct Case {
        const char* name;
        const char* path;               // empty: refused
        const char* windows = nullptr;  // when Windows differs (its own name rules)
    };
    // A single letter and ':' at the start is dropped as a drive, but "1:x" is not one and stays.
    // A leading "~" goes only if something follows it. Empty and "." parts vanish, while one ".."
    // refuses the whole name, even where "a/../b" would stay inside. A name that ends in a
    // separator has no file name and is refused.
    const Case cases[] = {
        {"c:\\program files\\demo\\demo.exe", "program files/demo/demo.exe"},
        {"demo.exe", "demo.exe"},
        {"/usr/bin/x", "usr/bin/x"},
        {"\\\\server\\share\\x", "server/share/x"},
        {"~/x", "x"},
        {"~\\demo\\x", "demo/x"},
        {"~", "~"},  // a file named "~": nothing follows it
        {"a/~/b", "a/~/b"},
        {"a/../b", ""},
        {"..", ""},
        {"..\\x", ""},
        {"x\\..", ""},
        {"c:\\..\\x", ""},
        {"c:", ""},
        {"c:\\", ""},
        {"dir\\", ""},
        {"dir/", ""},
        {"", ""},
        {".", ""},
        {"./.", ""},
        {"c:file", "file"},
        {"./a//b", "a/b"},
        {"a\\.\\b", "a/b"},
        {"D:/x", "x"},
        {"1:x", "1:x", ""},
        {"a/b:c.txt", "a/b:c.txt", ""},
        {"a/b:", "a/b:", ""},
        {"c:\\dir\\d:x", "dir/d:x", ""},
        {"a/c:\\x", "a/c:/x", ""},
        {"...", "...", ""},
        // Names Windows would not keep as written: a trailing dot or space, a device, <>"|?*.
        {"x.", "x.", ""},
        {"a/x /b", "a/x /b", ""},
        {"nul", "nul", ""},
        {"a/CON.txt", "a/CON.txt", ""},
        {"Com1", "Com1", ""},
        {"lpt9.log", "lpt9.log", ""},
        {"conout$", "conout$", ""},
        {"a<b>", "a<b>", ""},
        {"a?b*", "a?b*", ""},
        {"q\"x\"", "q\"x\"", ""},
        {"com10", "com10"},
        {"nul-x.txt", "nul-x.txt"},
        {"a.b.c", "a.b.c"},
        {"..x", "..x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = ExtractPath(c.name);
        // A null windows means the same result on both platforms, while an empty string means
        // refused on Windows. So the pointer is tested, not the text. generic_string makes the
        // separators '/' before comparing.
        EXPECT_EQ(p.generic_string(), test::kWindows && c.windows ? c.windows : c.path);
        // Holds for refused names as well, since an empty path counts as relative.
        EXPECT_TRUE(p.is_relative());
    }
}

// --- target folders ---------------------------------------------------------------------------

using test::TempDir;

void Touch(const fs::path& p) {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the function returns. The parent folder must exist already.
    std::ofstream(p) << "x";
}

TEST(SetupFilePrepareTarget, CreatesMissingFolders) {
    // The order matters: "a/b/g.txt" finds its folders already made by the case before it, while
    // the last one needs five new levels.
    const char* cases[] = {"f.txt", "a/f.txt", "a/b/c/f.txt", "a/b/g.txt", "x/y/z/w/v/f"};
    TempDir tmp;
    const fs::path root = tmp / "root";
    fs::create_directory(root);
    for (const char* rel : cases) {
        SCOPED_TRACE(rel);
        const fs::path target = PrepareTarget(root.string(), rel);
        EXPECT_EQ(target, root / rel);
        EXPECT_TRUE(fs::is_directory(target.parent_path()));
        // Only the folders are made. The file itself is left to whoever writes it.
        EXPECT_FALSE(fs::exists(target));
        // Again, with every folder in place.
        EXPECT_EQ(PrepareTarget(root.string(), rel), target);
    }
}

// A link below the root could lead the extraction somewhere else, so each part on the way must be
// a real folder. Each case plants one obstacle, and then checks the refusal, the part it names and
// that nothing was made behind it.
TEST(SetupFilePrepareTarget, RefusesLinksAndFilesOnTheWay) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& outside)> plant;
        const char* relative;
        const char* refused_part;  // below root
        const char* not_made;      // below outside: must not appear
        const char* reason;        // in the message
    };
    const Case cases[] = {
        {"a link to a folder outside",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directory_symlink(outside, root / "ln");
         },
         "ln/sub/f.txt", "ln", "sub", "is a link"},
        {"a link deeper down",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / "a" / "b");
             fs::create_directory_symlink(outside, root / "a" / "b" / "ln");
         },
         "a/b/ln/f.txt", "a/b/ln", "f.txt", "is a link"},
        {"a relative link up and out",
         [](const fs::path& root, const fs::path&) {
             // A relative link target is resolved from the folder holding the link, so
             // "../outside" from root is the outside folder next to it.
             fs::create_directory_symlink("../outside", root / "up");
         },
         "up/sub/f.txt", "up", "sub", "is a link"},
        {"a dangling link",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directory_symlink(outside / "missing", root / "ln");
         },
         "ln/f.txt", "ln", "missing", "is a link"},
        {"a link to a folder inside root",
         [](const fs::path& root, const fs::path&) {
             // Even a link that stays below root is refused, so the rule does not depend on where
             // a link leads.
             fs::create_directory(root / "real");
             fs::create_directory_symlink(root / "real", root / "ln");
         },
         "ln/sub/f.txt", "ln", "sub", "is a link"},
        {"a file where a folder is needed",
         [](const fs::path& root, const fs::path&) { Touch(root / "a"); }, "a/f.txt", "a", "f.txt",
         "not a folder"},
        {"a file deeper down",
         [](const fs::path& root, const fs::path&) {
             fs::create_directory(root / "a");
             Touch(root / "a" / "b");
         },
         "a/b/c/f.txt", "a/b", "c", "not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Skips only the cases that need symbolic links; those with a file in the way still run on
        // Windows.
        if (test::kWindows && std::string_view(c.reason) == "is a link") continue;  // kNoSymlinks
        TempDir tmp;
        const fs::path root = tmp / "root";
        const fs::path outside = tmp / "outside";
        fs::create_directory(root);
        fs::create_directory(outside);
        c.plant(root, outside);
        try {
            PrepareTarget(root.string(), c.relative);
            ADD_FAILURE() << "prepared";
        } catch (const ERefusedPath& e) {
            const std::string message = e.what();
            // PrepareTarget's message uses the platform's separators, so the expected path must be
            // converted before it is searched for.
            const fs::path refused = (root / c.refused_part).make_preferred();  // '\' on Windows
            EXPECT_NE(message.find(refused.string() + ": " + c.reason), std::string::npos)
                << message;
        }
        // symlink_status does not follow links, so anything at that place counts, even a dangling
        // link that plain exists would miss.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / c.not_made)));
        // For the case with a link inside root, where the folder would be made below "real" and
        // not below outside. The other cases have no "real" and pass trivially.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "real" / "sub")));
    }
}

// The root is the user's own choice and may be a link; the refusal applies only to the parts below
// it.
TEST(SetupFilePrepareTarget, AcceptsALinkedRoot) {
    if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
    TempDir tmp;
    const fs::path real = tmp / "real";
    const fs::path root = tmp / "root";
    fs::create_directory(real);
    fs::create_directory_symlink(real, root);
    // The returned path keeps the root as it was given and is not resolved to the real folder.
    EXPECT_EQ(PrepareTarget(root.string(), "x/y/f.txt"), root / "x/y/f.txt");
    // Looks through the real path, which shows that the folders were made at the link's target.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(real / "x" / "y")));
}

// The folders a run made go again, the deepest first, unless something was left in them; folders
// that were there before stay.
TEST(SetupFilePrepareTarget, TargetFoldersRemoveOnlyWhatTheyMade) {
    TempDir tmp;
    const fs::path root = tmp.Path();
    fs::create_directories(root / "old" / "keep");
    TargetFolders folders(root.string());
    // "old/keep" is there already, so only "new" and "deeper" are made by this call and may be
    // removed later. "deeper" has to go first, because "new" is not empty until then.
    EXPECT_EQ(folders.Prepare("old/keep/new/deeper/f.txt"), root / "old/keep/new/deeper/f.txt");
    EXPECT_EQ(folders.Prepare("old/other/f.txt"), root / "old/other/f.txt");
    EXPECT_EQ(folders.Prepare("full/f.txt"), root / "full/f.txt");
    // Put there behind the back of folders, like a file the extraction has finished. It must keep
    // "full" from being removed although this run made that folder.
    Touch(root / "full" / "left.txt");
    folders.RemoveCreated();
    // This folder is empty once "new" is gone and must still stay, because it was there before the
    // run. Being empty is not enough reason to remove a folder.
    EXPECT_TRUE(fs::is_directory(root / "old" / "keep"));
    EXPECT_FALSE(fs::exists(root / "old" / "keep" / "new"));
    EXPECT_FALSE(fs::exists(root / "old" / "other"));
    EXPECT_TRUE(fs::exists(root / "full" / "left.txt"));
    // After RemoveCreated the folders are checked again, and made again.
    EXPECT_EQ(folders.Prepare("old/other/f.txt"), root / "old/other/f.txt");
    // Fails if folders still remembered "old/other" as made after removing it, since the second
    // Prepare would then skip making it.
    EXPECT_TRUE(fs::is_directory(root / "old" / "other"));
}

}  // namespace
}  // namespace pondrel
