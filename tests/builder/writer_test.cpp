// The setup file writer: the exact bytes of setup files, the build log and the progress of a
// build, and what a build that cannot finish leaves behind (an older setup file as it was, no
// temporary file).

#include "builder/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "builder/sha256.h"
#include "compress/compress.h"
#include "compress/stream.h"
#include "fake_front_end.h"
#include "tests/support/platform.h"

namespace pondrel {
namespace {

using builder_test::Ev;
using builder_test::FakeFrontEnd;
using builder_test::ReadFile;
using builder_test::ReplaceAll;
using builder_test::TempDir;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kSep(33, '-');

// A signed 32-bit little-endian number, as the setup file holds it.
std::string Int32(std::int64_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The block the compression component writes for `bytes`.
std::string Block(const std::string& bytes) {
    MemoryStream source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    MemoryStream dest;
    TCompress compressor;
    compressor.CompressStream(dest, source, kMethodLH5);
    return std::string(dest.Bytes().begin(), dest.Bytes().end());
}

// An entry record followed by its block length and block.
std::string Entry(const std::string& record, const std::string& input) {
    const std::string block = Block(input);
    return record + Int32(static_cast<std::int64_t>(block.size())) + block;
}

// The digest table and its footer for `data` (the question, '|', the entries, as the setup file
// holds them from its data start on), with `slots` slots (-1: one per entry). An oracle of its
// own: it walks the records by the byte layout, not through the reader.
std::string DigestTable(const std::string& data, int slots = -1) {
    std::size_t at = data.find('|') + 1;
    std::string records = data.substr(0, at);
    std::string digests;
    int count = 0;
    while (at < data.size()) {
        std::size_t p = data.find('|', at) + 2;                 // the name, its '|', the run flag
        for (int i = 0; i < 6; ++i) p = data.find('|', p) + 1;  // five shortcuts, the rule
        std::size_t length = 0;
        for (int i = 3; i >= 0; --i)
            length =
                length << 8 | static_cast<unsigned char>(data[p + static_cast<std::size_t>(i)]);
        records += data.substr(at, p + 4 - at);
        const Sha256Digest digest = Sha256Of(data.data() + p + 4, length);
        digests.append(digest.begin(), digest.end());
        ++count;
        at = p + 4 + length;
    }
    if (slots < 0) slots = count;
    digests.resize(static_cast<std::size_t>(slots) * 32, '\0');
    const Sha256Digest record_digest = Sha256Of(records.data(), records.size());
    const std::string table =
        Int32(count) + std::string(record_digest.begin(), record_digest.end()) + digests;
    return table + "PondSHA2" + Int32(1) + Int32(static_cast<std::int64_t>(table.size()));
}

// Repetitive text: compresses very well.
std::string Repetitive(std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i % 50) + " of the demo text\n";
    s.resize(size);
    return s;
}

// Random letters a..p and blanks: compresses to a little over half.
std::string Letters(std::size_t size, unsigned seed) {
    std::mt19937 pick(seed);
    std::string s(size, ' ');
    for (char& c : s) c = "abcdefghijklmnop \n"[pick() % 18];
    return s;
}

// Random bytes: does not compress.
std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 pick(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(pick() & 0xFF);
    return s;
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size()
           << ", first difference at offset " << (diff.first - actual.begin());
}

// A disk that holds `capacity` bytes of the setup file: a write that would reach past them writes
// what fits and throws. Bytes below the capacity can be overwritten, as on a full disk, unless the
// disk is dead: then every write fails once one has. Failures are numbered in their messages.
class FullDisk final : public Stream {
  public:
    FullDisk(Stream& inner, std::int64_t capacity, bool dead)
        : inner_(inner), capacity_(capacity), dead_(dead) {}

    std::size_t Read(void* buf, std::size_t n) override { return inner_.Read(buf, n); }
    void Write(const void* buf, std::size_t n) override {
        const std::int64_t room = std::max<std::int64_t>(0, capacity_ - inner_.Position());
        if (static_cast<std::int64_t>(n) <= room && !(dead_ && failures_ > 0))
            return inner_.Write(buf, n);
        if (failures_ == 0)
            inner_.Write(buf, static_cast<std::size_t>(
                                  std::min<std::int64_t>(room, static_cast<std::int64_t>(n))));
        throw StreamError(inner_.Name() + ": no space left on device (failure " +
                          std::to_string(++failures_) + ")");
    }
    void Seek(std::int64_t pos) override { inner_.Seek(pos); }
    std::int64_t Position() const override { return inner_.Position(); }
    std::int64_t Size() const override { return inner_.Size(); }
    std::string Name() const override { return inner_.Name(); }

  private:
    Stream& inner_;
    std::int64_t capacity_;
    bool dead_;
    int failures_ = 0;
};

WriteHooks DiskOf(std::int64_t capacity, bool dead = false) {
    WriteHooks hooks;
    hooks.wrap_output = [capacity, dead](Stream& file) -> std::unique_ptr<Stream> {
        return std::make_unique<FullDisk>(file, capacity, dead);
    };
    return hooks;
}

class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t old_;
};

// Every test has its own folder ("@" in scripts and logs) with a setup header file of 300 bytes
// that holds every byte value, '|' and NUL included.
class WriterTest : public ::testing::Test {
  protected:
    WriterTest() { Reset(HeaderBytes(300)); }

    static std::string HeaderBytes(std::size_t size) {
        std::string h(size, '\0');
        for (std::size_t i = 0; i < size; ++i) h[i] = static_cast<char>((i * 37 + 11) & 0xFF);
        return h;
    }
    // A new front end (and header file) for the next build in the same folder.
    void Reset(const std::string& header) {
        header_ = header;
        ui_ = FakeFrontEnd();
        ui_.header_file = dir_.Write(kHeaderFileName, header_);
    }
    void Script(const Lines& lines) {
        for (const std::string& line : lines)
            ui_.script.push_back(ReplaceAll(line, "@", dir_.Path()));
    }
    std::string Setup() const { return dir_.Path("setup.exe"); }
    // The whole setup file: the header, the digest table, `data` (the question, '|', the
    // entries), the trailer.
    std::string SetupBytes(const std::string& data, int slots = -1) const {
        const std::string table = DigestTable(data, slots);
        return header_ + table + data + "|" +
               Int32(static_cast<std::int64_t>(header_.size() + table.size()));
    }
    Lines Trace(std::initializer_list<Ev> kinds) const {
        Lines out;
        for (const std::string& s : ui_.Trace(kinds))
            out.push_back(ReplaceAll(s, dir_.Path(), "@"));
        return out;
    }
    // The log and its colours.
    Lines Log() const { return Trace({Ev::Clear, Ev::Line, Ev::Colours}); }
    static Lines Logged(Lines lines) {
        lines.insert(lines.begin(), {"<normal>", "<clear>"});
        return lines;
    }

    TempDir dir_;
    FakeFrontEnd ui_;
    std::string header_;
};

TEST_F(WriterTest, WritesTheExampleSetupFile) {
    const std::string demo = Repetitive(20000);
    const std::string notes = "ten bytes!";
    dir_.Write("demo.exe", demo);
    dir_.Write("notes.txt", notes);
    Script({"EXE=@/demo-setup.exe", "QUESTION=Install Demo?", "INPUT=@/demo.exe", "RUN=now",
            "SHORTCUT=desktop=Demo", "HAS=", "OUTPUT=c:\\program files\\demo\\demo.exe",
            "INPUT=@/notes.txt", "OUTPUT=c:\\program files\\demo\\demo.exe"});
    ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);

    const std::string with_options = "c:\\program files\\demo\\demo.exe|1Demo|||||1demo.exe|";
    const std::string without_options = "c:\\program files\\demo\\demo.exe|0|||||0|";
    EXPECT_EQ(with_options.size(), 51u);
    EXPECT_TRUE(SameBytes(
        ReadFile(dir_.Path("demo-setup.exe")),
        SetupBytes("Install Demo?|" + Entry(with_options, demo) + Entry(without_options, notes))));
    EXPECT_EQ(
        Log(),
        Logged({"Creating setup file: @/demo-setup.exe", "Question: Install Demo?", kSep,
                "Processing file: @/demo.exe",
                " Output file name: c:\\program files\\demo\\demo.exe", " Option: Run now",
                " Option: Create \"Desktop\" shortcut: Demo", " Option: Enabling HAS: \"demo.exe\"",
                "Size: " + std::to_string(Block(demo).size()), kSep, "Processing file: @/notes.txt",
                " Output file name: c:\\program files\\demo\\demo.exe", "Size: 10", kSep, "Done"}));
}

TEST_F(WriterTest, QuestionAndNoEntries) {
    struct Case {
        const char* name;
        Lines script;
        const char* file;
        std::string data;  // between the header and the trailer
        Lines log;
    };
    const Case cases[] = {
        {"no QUESTION line",
         {"EXE=@/setup.exe", "OUTPUT=x.exe"},
         "setup.exe",
         "|",
         {"Creating setup file: @/setup.exe", kSep, "Done"}},
        {"a question",
         {"EXE=@/setup.exe", "QUESTION=Install Demo?", "OUTPUT=x.exe"},
         "setup.exe",
         "Install Demo?|",
         {"Creating setup file: @/setup.exe", "Question: Install Demo?", kSep, "Done"}},
        {"an empty question is the setup file's name",
         {"EXE=@/Demo-Setup.EXE", "QUESTION=", "OUTPUT=x.exe"},
         "Demo-Setup.EXE",
         "demo-setup.exe|",
         {"Creating setup file: @/Demo-Setup.EXE", "Question: demo-setup.exe", kSep, "Done"}},
        {"the name of the last EXE line",
         {"QUESTION= \t", "EXE=@/first.exe", "EXE=@/Demo-Setup.EXE", "OUTPUT=x.exe"},
         "Demo-Setup.EXE",
         "demo-setup.exe|",
         {"Creating setup file: @/Demo-Setup.EXE", "Question: demo-setup.exe", kSep, "Done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(header_);
        Script(c.script);
        ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);
        // The one entry has no input: it is skipped and leaves its slot of the table zero.
        EXPECT_TRUE(SameBytes(ReadFile(dir_.Path(c.file)), SetupBytes(c.data, 1)));
        EXPECT_EQ(Log(), Logged(c.log));
        EXPECT_EQ(Trace({Ev::Busy}), Lines{});
    }
}

TEST_F(WriterTest, BlocksAreWhatTheCompressorWrites) {
    enum class Kind { Stored, Coded };
    const std::string signature = "\x53\x50\x49\x53\x1A";
    struct Case {
        const char* name;
        std::string input;
        Kind kind;
    };
    const Case cases[] = {
        {"0 bytes", "", Kind::Stored},
        {"1 byte", "x", Kind::Stored},
        {"20 bytes", Repetitive(20), Kind::Stored},
        {"21 bytes", std::string(21, 'a'), Kind::Stored},
        {"compressible", Repetitive(20000), Kind::Coded},
        {"compressible, many chunks", Letters(150000, 1), Kind::Coded},
        {"incompressible", Noise(5000, 2), Kind::Stored},
        {"beginning with the block signature", signature + Noise(40, 3), Kind::Coded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(header_);
        dir_.Write("in.bin", c.input);
        Script({"EXE=@/setup.exe", "INPUT=@/in.bin", "OUTPUT=out.bin"});
        ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);

        const std::string block = Block(c.input);
        EXPECT_TRUE(SameBytes(ReadFile(Setup()),
                              SetupBytes("|out.bin|0|||||0|" + Int32(block.size()) + block)));
        EXPECT_EQ(Log(), Logged({"Creating setup file: @/setup.exe", kSep,
                                 "Processing file: @/in.bin", " Output file name: out.bin",
                                 "Size: " + std::to_string(block.size()), kSep, "Done"}));
        if (c.kind == Kind::Stored) {
            EXPECT_EQ(block, c.input);
        } else {
            EXPECT_EQ(block.substr(0, 8), signature + "LH5");
            if (c.input.substr(0, 5) != signature) {
                EXPECT_LT(block.size(), c.input.size());
            }
        }
    }
}

TEST_F(WriterTest, HeaderIsCopiedWhole) {
    Reset(HeaderBytes(2 * 65536 + 7));  // more than one copy chunk
    dir_.Write("in.bin", "abc");
    Script({"EXE=@/setup.exe", "INPUT=@/in.bin", "OUTPUT=o"});
    ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);
    const std::string file = ReadFile(Setup());
    ASSERT_GT(file.size(), header_.size() + 4);
    EXPECT_TRUE(SameBytes(file.substr(0, header_.size()), header_));
    const std::size_t data_start = header_.size() + 36 + 32 + 16;  // a table of one slot
    EXPECT_EQ(file[data_start], '|');
    EXPECT_EQ(file.substr(file.size() - 4), Int32(static_cast<std::int64_t>(data_start)));
    EXPECT_TRUE(SameBytes(file, SetupBytes("|" + Entry("o|0|||||0|", "abc"))));
}

TEST_F(WriterTest, SkipsEntriesWithoutAnInputFile) {
    dir_.Write("gone.txt", "soon gone");
    dir_.Write("kept.txt", "kept bytes");
    Script({"EXE=@/setup.exe", "INPUT=@/gone.txt", "RUN=now", "OUTPUT=gone", "OUTPUT=no-input",
            "INPUT=@/kept.txt", "OUTPUT=kept"});
    SetupProject project = CheckScript(ui_);
    ASSERT_TRUE(project.Accepted);
    fs::remove(dir_.Path("gone.txt"));
    ui_.events.clear();

    ASSERT_EQ(WriteSetupFile(project, ui_), WriteOutcome::Written);
    // The table has a slot for every entry of the project; the skipped ones stay zero.
    EXPECT_TRUE(SameBytes(ReadFile(Setup()), SetupBytes("|" + Entry("kept|0|||||0|", "kept bytes"),
                                                        project.EntryCount)));
    EXPECT_EQ(project.EntryCount, 3);
    EXPECT_EQ(Log(), (Lines{"Creating setup file: @/setup.exe", kSep, "Processing file: @/kept.txt",
                            " Output file name: kept", "Size: 10", kSep, "Done"}));
    EXPECT_EQ(Trace({Ev::Busy}), (Lines{"<busy on>", "<busy off>"}));
}

TEST_F(WriterTest, LogsEveryOptionInOrder) {
    dir_.Write("a.bin", "alpha");
    dir_.Write("b.bin", "bravo");
    dir_.Write("Tool.BIN", "charlie");
    Script({"EXE=@/setup.exe", "INPUT=@/a.bin", "RUN=now", "SHORTCUT=sendto=T",
            "SHORTCUT=startmenu=M", "SHORTCUT=programs=P", "SHORTCUT=startup=S",
            "SHORTCUT=desktop=D", "HAS=Overwrite it?", "OUTPUT=c:\\app\\a.bin", "RUN=", "NEVER",
            "INPUT=@/b.bin", "OUTPUT=b.bin", "INPUT=@/Tool.BIN", "HAS=", "OUTPUT=tool.bin",
            // After the last OUTPUT line: never written.
            "INPUT=@/a.bin", "RUN=now", "SHORTCUT=desktop=Late", "NEVER"});
    ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);
    EXPECT_TRUE(
        SameBytes(ReadFile(Setup()),
                  SetupBytes("|" + Entry("c:\\app\\a.bin|1D|S|P|M|T|1Overwrite it?|", "alpha") +
                             Entry("c:\\app\\b.bin|2|||||1|", "bravo") +
                             Entry("c:\\app\\tool.bin|0|||||1tool.bin|", "charlie"))));
    EXPECT_EQ(Log(), Logged({"Creating setup file: @/setup.exe",
                             kSep,
                             "Processing file: @/a.bin",
                             " Output file name: c:\\app\\a.bin",
                             " Option: Run now",
                             " Option: Create \"Desktop\" shortcut: D",
                             " Option: Create \"Startup\" shortcut: S",
                             " Option: Create \"Programs\" shortcut: P",
                             " Option: Create \"Start Menu\" shortcut: M",
                             " Option: Create \"Send To\" shortcut: T",
                             " Option: Enabling HAS: \"Overwrite it?\"",
                             "Size: 5",
                             kSep,
                             "Processing file: @/b.bin",
                             " Output file name: c:\\app\\b.bin",
                             " Option: Run at end of installation",
                             " Option: Enabling NEVER REPLACE",
                             "Size: 5",
                             kSep,
                             "Processing file: @/Tool.BIN",
                             " Output file name: c:\\app\\tool.bin",
                             " Option: Enabling HAS: \"tool.bin\"",
                             "Size: 7",
                             kSep,
                             "Done"}));
}

TEST_F(WriterTest, GaugeAndBusyCursorFollowEachFile) {
    const std::string big = Letters(100000, 4);
    dir_.Write("big.bin", big);
    dir_.Write("small.bin", "tiny");
    Script(
        {"EXE=@/setup.exe", "INPUT=@/big.bin", "OUTPUT=big", "INPUT=@/small.bin", "OUTPUT=small"});
    ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);

    const Lines trace = Trace({Ev::Line, Ev::Progress, Ev::Busy});
    // The landmarks: each file's first and size lines, busy on/off and the gauge's zeros (a
    // run of zeros counts once: the compression reports a 0 of its own when it starts).
    Lines landmarks;
    for (const std::string& s : trace) {
        if (!s.starts_with("Processing file: ") && !s.starts_with("Size: ") && s != "Done" &&
            !s.starts_with("<busy ") && s != "<progress 0>")
            continue;
        if (landmarks.empty() || landmarks.back() != s) landmarks.push_back(s);
    }
    EXPECT_EQ(landmarks, (Lines{"Processing file: @/big.bin", "<busy on>", "<progress 0>",
                                "Size: " + std::to_string(Block(big).size()), "<busy off>",
                                "Processing file: @/small.bin", "<busy on>", "<progress 0>",
                                "Size: 4", "<busy off>", "<progress 0>", "Done"}));
    // The compression's own progress reaches the gauge while the cursor is busy.
    bool busy = false;
    int shown = 0;
    for (const std::string& s : trace) {
        if (s.starts_with("<busy ")) busy = s == "<busy on>";
        if (s.starts_with("<progress ") && s != "<progress 0>") {
            EXPECT_TRUE(busy) << s;
            ++shown;
        }
    }
    EXPECT_GT(shown, 0);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "<progress 100>"), trace.end());
}

TEST_F(WriterTest, EntryTableGrows) {
    dir_.Write("e.bin", "abc");
    Lines script{"EXE=@/setup.exe"};
    std::string data = "|";
    for (int k = 0; k < 1001; ++k) {
        script.push_back("INPUT=@/e.bin");
        script.push_back("OUTPUT=f" + std::to_string(k));
        data += Entry('f' + std::to_string(k) + "|0|||||0|", "abc");
    }
    Script(script);
    ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);
    EXPECT_TRUE(SameBytes(ReadFile(Setup()), SetupBytes(data)));
}

TEST_F(WriterTest, RefusedOrStoppedBuildsWriteNothing) {
    struct Case {
        const char* name;
        Lines script;
        bool confirm;
        BuildOutcome outcome;
    };
    const Case cases[] = {
        {"refused", {"EXE=@/setup.exe", "OUTPUT=x", "Xyz"}, false, BuildOutcome::Refused},
        {"stopped by No", {"EXE=@/setup.exe", "OUTPUT=x"}, true, BuildOutcome::Stopped},
    };
    dir_.Write("setup.exe", "older setup file");
    const Lines before = dir_.List();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(header_);
        ui_.confirm_replace = c.confirm;
        ui_.answers = {false};
        Script(c.script);
        EXPECT_EQ(RunBuild(ui_), c.outcome);
        EXPECT_EQ(ReadFile(Setup()), "older setup file");
        EXPECT_EQ(dir_.List(), before);
        for (const std::string& line : ui_.Lines())
            EXPECT_FALSE(line.starts_with("Creating setup file")) << line;
    }
}

// --- failures -----------------------------------------------------------------------------------

TEST_F(WriterTest, UnableToCreateTheSetupFile) {
    fs::create_directory(dir_.Path("sub"));
    dir_.Write("sub/inside.txt", "x");
    struct Case {
        const char* name;
        Lines script;
        std::string exe;
    };
    const Case cases[] = {
        {"no EXE line", {"OUTPUT=x"}, ""},
        {"a folder that does not exist",
         {"EXE=@/no/such/setup.exe", "OUTPUT=x"},
         "@/no/such/setup.exe"},
        {"the target is a folder", {"EXE=@/sub", "OUTPUT=x"}, "@/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(header_);
        const Lines before = dir_.List();
        Script(c.script);
        EXPECT_EQ(RunBuild(ui_), BuildOutcome::Unable);
        EXPECT_EQ(Log(), Logged({"Creating setup file: " + c.exe, "Unable to create setup file",
                                 "<failure>"}));
        EXPECT_EQ(dir_.List(), before);
        EXPECT_EQ(ReadFile(dir_.Path("sub/inside.txt")), "x");
    }
}

TEST_F(WriterTest, MissingHeaderFileThrowsAndLeavesNothing) {
    dir_.Write("in.bin", "abc");
    ui_.header_file = dir_.Path("missing.hdr");
    const Lines before = dir_.List();
    Script({"EXE=@/setup.exe", "INPUT=@/in.bin", "OUTPUT=o"});
    EXPECT_THROW(RunBuild(ui_), StreamError);
    EXPECT_EQ(dir_.List(), before);  // neither the setup file nor a temporary
    EXPECT_EQ(Log(), Logged({"Creating setup file: @/setup.exe"}));
}

TEST_F(WriterTest, WriteFailureKeepsTheOlderSetupFile) {
    const std::string input = Letters(40000, 5);
    const std::string block = Block(input);
    ASSERT_EQ(block.substr(0, 5), "\x53\x50\x49\x53\x1A");
    ASSERT_GT(block.size(), 10001u);
    const std::string record = "a.bin|1|||||0|";
    const auto header_end = static_cast<std::int64_t>(header_.size());
    const std::int64_t H = header_end + 36 + 32 + 16;  // the data start, after a table of one slot
    const std::int64_t record_at = H + 3;              // after "Q?|"
    const std::int64_t length_at = record_at + static_cast<std::int64_t>(record.size());
    const std::int64_t block_at = length_at + 4;
    const std::int64_t block_end = block_at + static_cast<std::int64_t>(block.size());
    const std::int64_t total = block_end + 5;
    const Lines full = {"Creating setup file: @/setup.exe",
                        "Question: Q?",
                        kSep,
                        "Processing file: @/a.bin",
                        " Output file name: a.bin",
                        " Option: Run now",
                        "Size: " + std::to_string(block.size()),
                        kSep,
                        "Done"};
    auto upto = [&full](std::size_t n, const std::string& more = {}) {
        Lines lines(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        if (!more.empty()) lines.push_back(more);
        return lines;
    };
    struct Case {
        const char* name;
        std::int64_t capacity;
        Lines log;
        bool dead = false;
    };
    const Case cases[] = {
        {"inside the header", header_end / 2, upto(1)},
        {"inside the digest table", header_end + 20, upto(1)},
        {"at the question", H, upto(2)},
        {"at the record", record_at, upto(6)},
        {"inside the record", record_at + 5, upto(6)},
        {"inside the block length", length_at + 2, upto(6)},
        {"at the block's start", block_at, upto(6, "Size: 0")},
        {"inside the block", block_at + 10000, upto(6, "Size: 10000")},
        {"at the block's last byte", block_end - 1,
         upto(6, "Size: " + std::to_string(block.size() - 1))},
        {"inside the trailer", total - 2, upto(8)},
        // The block length cannot be patched either: no size is logged, the first failure
        // is the one reported.
        {"inside the block, dead disk", block_at + 10000, upto(6), true},
    };
    dir_.Write("a.bin", input);
    dir_.Write("setup.exe", "older setup file");
    const Lines before = dir_.List();
    // With workers, the block is compressed ahead and copied in: the same bytes reach the disk in
    // the same order, so the same write fails at the same byte.
    for (const unsigned workers : {1u, 4u})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + std::string(", workers ") + std::to_string(workers));
            Reset(header_);
            ui_.workers = workers;
            Script({"EXE=@/setup.exe", "QUESTION=Q?", "INPUT=@/a.bin", "RUN=now", "OUTPUT=a.bin"});
            try {
                RunBuild(ui_, DiskOf(c.capacity, c.dead));
                ADD_FAILURE() << "no exception";
            } catch (const StreamError& e) {
                EXPECT_TRUE(std::string(e.what()).ends_with("(failure 1)")) << e.what();
            }
            EXPECT_EQ(ReadFile(Setup()), "older setup file");
            EXPECT_EQ(dir_.List(), before);
            EXPECT_EQ(Log(), Logged(c.log));
            const Lines busy = Trace({Ev::Busy});
            EXPECT_TRUE(busy.empty() || busy == (Lines{"<busy on>", "<busy off>"}));
        }
    // The same build on a disk with room enough.
    Reset(header_);
    Script({"EXE=@/setup.exe", "QUESTION=Q?", "INPUT=@/a.bin", "RUN=now", "OUTPUT=a.bin"});
    ASSERT_EQ(RunBuild(ui_, DiskOf(total)), BuildOutcome::Written);
    EXPECT_TRUE(SameBytes(ReadFile(Setup()), SetupBytes("Q?|" + Entry(record, input))));
    EXPECT_EQ(Log(), Logged(full));
}

TEST_F(WriterTest, InputThatFailsWhileReadKeepsTheOlderSetupFile) {
    const std::string input_path = dir_.Write("a.bin", Letters(60000, 6));
    dir_.Write("setup.exe", "older setup file");
    const Lines before = dir_.List();
    // The input shrinks to nothing once its first bytes have been read.
    ui_.on_progress = [&input_path](std::int32_t percent) {
        if (percent > 0 && fs::file_size(input_path) > 0) fs::resize_file(input_path, 0);
    };
    Script({"EXE=@/setup.exe", "INPUT=@/a.bin", "OUTPUT=a.bin"});
    EXPECT_THROW(RunBuild(ui_), StreamError);
    EXPECT_EQ(ReadFile(Setup()), "older setup file");
    EXPECT_EQ(dir_.List(), before);
    const Lines trace = Trace({Ev::Line, Ev::Busy});
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[trace.size() - 4], " Output file name: a.bin");
    EXPECT_EQ(trace[trace.size() - 3], "<busy on>");
    EXPECT_TRUE(trace[trace.size() - 2].starts_with("Size: ")) << trace[trace.size() - 2];
    EXPECT_EQ(trace.back(), "<busy off>");
    EXPECT_EQ(Trace({Ev::Busy}), (Lines{"<busy on>", "<busy off>"}));
}

// The front end is handed the progress value itself; a value it writes back (-1 asks the
// compression to stop) must not leave a setup file whose block misdescribes its input.
TEST_F(WriterTest, FrontEndCannotCutABlockShortThroughTheGauge) {
    const std::string input = Letters(50000, 7);
    dir_.Write("a.bin", input);
    ui_.on_progress = [](std::int32_t& percent) {
        if (percent > 0) percent = -1;
    };
    Script({"EXE=@/setup.exe", "INPUT=@/a.bin", "OUTPUT=a"});
    try {
        if (RunBuild(ui_) != BuildOutcome::Written) return;
    } catch (const std::exception&) {
        return;  // refusing the build is as good
    }
    EXPECT_TRUE(SameBytes(ReadFile(Setup()), SetupBytes("|" + Entry("a|0|||||0|", input))));
}

TEST_F(WriterTest, FailedRenameGivesUnable) {
    dir_.Write("a.bin", "alpha");
    // A non-empty folder appears at the target while the build runs, so that the complete file
    // cannot be renamed over it.
    const std::string target = Setup();
    ui_.on_progress = [&target](std::int32_t) {
        if (fs::exists(target)) return;
        fs::create_directory(target);
        std::ofstream(target + "/keep.txt") << "kept";
    };
    Script({"EXE=@/setup.exe", "INPUT=@/a.bin", "OUTPUT=a"});
    EXPECT_EQ(RunBuild(ui_), BuildOutcome::Unable);
    EXPECT_EQ(Log(), Logged({"Creating setup file: @/setup.exe", kSep, "Processing file: @/a.bin",
                             " Output file name: a", "Size: 5", kSep, "Unable to create setup file",
                             "<failure>"}));
    EXPECT_EQ(dir_.List(), (Lines{kHeaderFileName, "a.bin", "setup.exe"}));
    EXPECT_EQ(ReadFile(target + "/keep.txt"), "kept");
}

TEST_F(WriterTest, NewSetupFilesArePrograms) {
    if (test::kWindows) GTEST_SKIP() << test::kNoPosixModes;
    struct Case {
        mode_t umask;
        fs::perms mode;
    };
    const Case cases[] = {{022, static_cast<fs::perms>(0755)}, {077, static_cast<fs::perms>(0700)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        for (bool replacing : {false, true}) {
            SCOPED_TRACE(replacing ? "replacing a data file" : "new");
            fs::remove(Setup());
            if (replacing) {
                dir_.Write("setup.exe", "older");
                fs::permissions(Setup(), static_cast<fs::perms>(0644));
            }
            Reset(header_);
            Script({"EXE=@/setup.exe", "OUTPUT=x"});
            UmaskGuard umask(c.umask);
            ASSERT_EQ(RunBuild(ui_), BuildOutcome::Written);
            EXPECT_EQ(fs::status(Setup()).permissions() & fs::perms::all, c.mode);
        }
    }
}

// The project of the parallel tests: every kind of block (empty, 1 to 20 bytes stored, coded,
// stored after a failed coding, beginning with the signature), one big file ahead of many small
// ones, options, an entry without input and one whose input goes between check and write.
class ParallelBuildTest : public WriterTest {
  protected:
    ParallelBuildTest() {
        Lines script = {"EXE=@/setup.exe", "QUESTION=Install?"};
        auto add = [&](const std::string& name, const std::string& bytes, Lines options = {}) {
            dir_.Write(name, bytes);
            inputs_.emplace_back(name, bytes);
            script.push_back("INPUT=@/" + name);
            script.insert(script.end(), options.begin(), options.end());
            script.push_back("OUTPUT=" + name);
        };
        add("big.txt", Letters(400000, 11), {"RUN=now", "SHORTCUT=desktop=Big"});
        for (int k = 0; k < 40; ++k)
            add("small" + std::to_string(k),
                k % 3 == 0 ? Repetitive(100 + 997 * k) : Letters(static_cast<std::size_t>(k), k));
        add("empty", "");
        add("noise.bin", Noise(70000, 12), {"HAS=Replace it?"});
        add("signature.bin", std::string("SPIS", 5) + Noise(60, 13), {"NEVER"});
        add("gone.txt", Repetitive(30000));
        script.push_back("OUTPUT=no-input");
        add("tail.bin", Letters(90000, 14), {"RUN=end"});
        Script(script);
        script_ = ui_.script;
    }

    struct Result {
        std::string bytes;
        Lines log;
        Lines busy;
        Lines progress;
        Lines listing;
    };
    // One build with `workers` threads, gone.txt removed after the check and put back after.
    Result Build(unsigned workers, const WriteHooks& hooks = {}) {
        Reset(header_);
        ui_.script = script_;
        ui_.workers = workers;
        SetupProject project = CheckScript(ui_);
        EXPECT_TRUE(project.Accepted);
        fs::remove(dir_.Path("gone.txt"));
        EXPECT_EQ(WriteSetupFile(project, ui_, hooks), WriteOutcome::Written);
        Result r{ReadFile(Setup()), Log(), Trace({Ev::Busy}), Trace({Ev::Progress}), dir_.List()};
        dir_.Write("gone.txt", Repetitive(30000));
        return r;
    }

    std::vector<std::pair<std::string, std::string>> inputs_;
    Lines script_;
};

TEST_F(ParallelBuildTest, WritesTheOneThreadBytesAndLog) {
    const Result one = Build(1);
    {
        // The one-thread file is what the component writes, entry by entry.
        std::string data = "Install?|";
        for (const auto& [name, bytes] : inputs_) {
            if (name == "gone.txt") continue;
            const std::string options = name == "big.txt"         ? "|1Big|||||0|"
                                        : name == "noise.bin"     ? "|0|||||1Replace it?|"
                                        : name == "signature.bin" ? "|0|||||1|"
                                        : name == "tail.bin"      ? "|2|||||0|"
                                                                  : "|0|||||0|";
            data += Entry(name + options, bytes);
        }
        // A digest slot for every entry of the project, the one without input included.
        ASSERT_TRUE(SameBytes(one.bytes, SetupBytes(data, static_cast<int>(inputs_.size()) + 1)));
    }
    struct Case {
        const char* name;
        unsigned workers;
        std::optional<std::int64_t> memory;
    };
    const Case cases[] = {
        {"2 workers", 2, {}},
        {"8 workers", 8, {}},
        {"more workers than entries", 64, {}},
        {"every block spilled", 3, 0},
        {"blocks part in memory, part spilled", 4, 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHooks hooks;
        hooks.block_memory_per_worker = c.memory;
        const Result many = Build(c.workers, hooks);
        EXPECT_TRUE(SameBytes(many.bytes, one.bytes));
        EXPECT_EQ(many.log, one.log);
        EXPECT_EQ(many.busy, one.busy);
        EXPECT_EQ(many.listing, one.listing);  // no spill file left
        // The gauge: the share of all bytes done, rising only, to 100; then 0 after the last file.
        ASSERT_GE(many.progress.size(), 2u);
        EXPECT_EQ(many.progress.back(), "<progress 0>");
        EXPECT_EQ(many.progress[many.progress.size() - 2], "<progress 100>");
        int last = -1;
        for (std::size_t i = 0; i + 1 < many.progress.size(); ++i) {
            const int value = std::stoi(many.progress[i].substr(10));
            EXPECT_GT(value, last) << many.progress[i];
            last = value;
        }
    }
}

// Big inputs late in the script: those coded on threads of their own (2 MiB and more) and the
// others of 256 KiB and more are taken first, the biggest first. With two workers the other one
// sleeps while the first wide input has its threads; with four, the second wide input finds no
// thread left to lend and is coded on its worker alone; with many, both are coded wide at once
// beside the small ones.
TEST_F(WriterTest, BigInputsTakenFirstGiveTheOneThreadBytesAndLog) {
    Lines script = {"EXE=@/setup.exe"};
    auto add = [&](const std::string& name, const std::string& bytes) {
        dir_.Write(name, bytes);
        script.insert(script.end(), {"INPUT=@/" + name, "OUTPUT=" + name});
    };
    for (int k = 0; k < 12; ++k) add("s" + std::to_string(k), Letters(50 + 211 * k, k));
    add("medium", Letters(300000, 20));
    add("wide-letters", Letters((2 << 20) + 70000, 21));
    add("between", Letters(999, 22));
    add("wide-text", Repetitive(3 << 20));
    add("last", Letters(10, 23));
    auto build = [&](unsigned workers, std::optional<std::int64_t> memory) {
        Reset(header_);
        ui_.workers = workers;
        Script(script);
        SetupProject project = CheckScript(ui_);
        EXPECT_TRUE(project.Accepted);
        WriteHooks hooks;
        hooks.block_memory_per_worker = memory;
        EXPECT_EQ(WriteSetupFile(project, ui_, hooks), WriteOutcome::Written);
        return std::make_tuple(ReadFile(Setup()), Log(), dir_.List());
    };
    const auto one = build(1, {});
    // With a small pool a wide block takes no more than its worker's share, and spills the rest.
    const struct {
        unsigned workers;
        std::optional<std::int64_t> memory;
    } cases[] = {{2, {}}, {4, {}}, {16, {}}, {16, 100000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) +
                     (c.memory ? " workers, a small pool" : " workers"));
        const auto many = build(c.workers, c.memory);
        EXPECT_TRUE(SameBytes(std::get<0>(many), std::get<0>(one)));
        EXPECT_EQ(std::get<1>(many), std::get<1>(one));
        EXPECT_EQ(std::get<2>(many), std::get<2>(one)) << "no spill file left";
    }
}

// An input that has grown to 2 GiB (sparse) since the check, among the others: the worker that
// meets it only marks it; the writer then meets the failure itself, with the one-thread build's
// log, and the build ends as that one does: the older setup file kept, no temporary left, every
// thread joined.
TEST_F(ParallelBuildTest, FailureEndsTheBuildAsWithOneThread) {
    dir_.Write("huge.bin", "small at the check");
    for (auto& line : script_)
        if (line.ends_with("/small5")) line.replace(line.size() - 6, 6, "huge.bin");
    dir_.Write("setup.exe", "older setup file");
    const Lines before = dir_.List();
    auto failed = [&](unsigned workers) {
        Reset(header_);
        ui_.script = script_;
        ui_.workers = workers;
        SetupProject project = CheckScript(ui_);
        EXPECT_TRUE(project.Accepted);
        fs::resize_file(dir_.Path("huge.bin"), std::uintmax_t{1} << 31);
        std::string what;
        try {
            WriteSetupFile(project, ui_);
            ADD_FAILURE() << "no exception";
        } catch (const ESourceTooLarge& e) {
            what = e.what();
        }
        fs::resize_file(dir_.Path("huge.bin"), 4);
        EXPECT_EQ(ReadFile(Setup()), "older setup file");
        EXPECT_EQ(dir_.List(), before);
        return std::make_pair(what, Log());
    };
    const auto one = failed(1);
    ASSERT_FALSE(one.second.empty());
    EXPECT_EQ(one.second.back(), "Size: 0");
    for (const unsigned workers : {2u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(failed(workers), one);
    }
}

}  // namespace
}  // namespace pondrel
