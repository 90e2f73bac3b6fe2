// Errors by kind: what each module raises carries the kind the front ends map to their exit
// statuses, and the parts of its message (file, fault, offset) apart. A refusal is no stream
// error: a handler for failed reads and writes does not swallow it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "builder/output_file.h"
#include "builder/output_names.h"
#include "builder/setup_file.h"
#include "compress/compress.h"
#include "compress/error.h"
#include "compress/expand.h"
#include "compress/stream.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A source that reports a size it does not have.
class HugeSource final : public Stream {
  public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void*, std::size_t) override {}
    void Seek(std::int64_t) override {}
    std::int64_t Position() const override { return 0; }
    // This is 2147483648, one more than a signed 32-bit number holds. Read returns nothing, so the
    // error has to come from the reported size and the test needs no real 2 GiB of data.
    std::int64_t Size() const override { return std::int64_t{1} << 31; }
    std::string Name() const override { return "huge.bin"; }
};

// Packs 400 bytes, an 11-character phrase repeated 36 times plus its first 4 characters, into one
// LH5 block. The cases below spoil or limit this valid block.
Bytes CodedBlock() {
    Bytes text;
    for (int i = 0; i < 400; ++i) text.push_back(static_cast<std::uint8_t>("setup file "[i % 11]));
    MemoryStream source(text), block;
    TCompress().CompressStream(block, source, kMethodLH5);
    return block.Bytes();
}

// Runs `body`, which must throw an Error; returns it.
Error Raised(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& e) {
        // Returning by value copies just the Error part of a derived exception. Kind, file, fault
        // and message survive, but the derived type is lost, so a test that depends on the type
        // needs its own catch.
        return e;
    }
    // ADD_FAILURE does not leave the function, so an Error must still be returned. Its Damaged
    // kind may match a case's expected kind, but the test has already failed by then.
    ADD_FAILURE() << "nothing raised";
    return Error(ErrorKind::Damaged, "", "nothing raised");
}

TEST(ErrorKinds, EachModuleRaisesItsKind) {
    const test::TempDir dir;
    const Bytes block = CodedBlock();
    struct Case {
        const char* what;
        std::function<void()> body;
        ErrorKind kind;
        std::string file;  // as File() gives it
    };
    // The bodies run later, in the loop, and several capture by reference, so dir and block have
    // to outlive this table.
    const Case cases[] = {
        {"a missing file", [&] { FileStream(dir.Path("missing"), FileStream::Mode::OpenRead); },
         ErrorKind::InputOutput, dir.Path("missing")},
        {"an output file in a missing folder: named after its target, not its temporary",
         [&] { OutputFile(dir.Path("none/out.bin")); }, ErrorKind::InputOutput,
         dir.Path("none/out.bin")},
        {"a block cut short",
         [&] {
             // The source lacks its last three bytes while the call still passes the full block
             // size, so the data ends before the announced length.
             MemoryStream source(Bytes(block.begin(), block.end() - 3)), dest;
             ExpandBlock(dest, source, static_cast<std::int64_t>(block.size()));
         },
         ErrorKind::Damaged, ""},
        {"a block above the caller's limit", [&] { ExpandBlock(block.data(), block.size(), 10); },
         ErrorKind::TooLarge, ""},
        {"a source of 2 GiB",
         [] {
             HugeSource source;
             MemoryStream dest;
             TCompress().CompressStream(dest, source, kMethodLH5);
         },
         ErrorKind::TooLarge, ""},
        {"an empty file",
         [] {
             MemoryStream file;
             ReadSetupFile(file);
         },
         ErrorKind::NoSetupData, "memory stream"},
        {"a file without a trailer",
         [] {
             MemoryStream file(Bytes(40, 'x'));
             ReadSetupFile(file);
         },
         ErrorKind::NoSetupData, "memory stream"},
        {"a bad run flag",
         [] {
             // The zero bytes are appended as counted strings because a plain literal turned into
             // a std::string would end at the first zero.
             const std::string bytes =
                 std::string("|a|7|||||0|") + std::string(4, '\0') + "|" + std::string(4, '\0');
             MemoryStream file(Bytes(bytes.begin(), bytes.end()));
             ReadSetupFile(file);
         },
         ErrorKind::Damaged, "memory stream"},
        {"a link on the way",
         [&] {
             // The link leads back to the same folder, so "ln/f.txt" would not even leave it.
             // Being a link is enough for the refusal, and the error names the link, not the file
             // behind it.
             fs::create_directory_symlink(dir.Path(), dir.Path("ln"));
             PrepareTarget(dir.Path(), "ln/f.txt");
         },
         ErrorKind::Refused, dir.Path("ln")},
    };
    for (const Case& c : cases) {
        // The skip comes before the body runs, because the body itself creates the link.
        if (test::kWindows && std::string(c.what) == "a link on the way") continue;  // kNoSymlinks
        SCOPED_TRACE(c.what);
        const Error e = Raised(c.body);
        EXPECT_EQ(e.Kind(), c.kind) << e.what();
        EXPECT_EQ(e.File(), c.file) << e.what();
        if (!c.file.empty()) {
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the file name.
            EXPECT_EQ(std::string(e.what()).rfind(c.file + ": ", 0), 0u) << e.what();
        }
        // The fault is looked for anywhere in the message, since a file name may precede it and an
        // offset may follow.
        EXPECT_NE(std::string(e.what()).find(e.Fault()), std::string::npos) << e.what();
    }
}

TEST(ErrorKinds, AFolderPutInATargetsPlaceIsNotReplaced) {
    // Found only when the temporary is put in place (its handle kept for the rename or not): named
    // after the target, told as a folder; the folder stays and the temporary goes.
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept for the commit" : "by name");
        const test::TempDir dir;
        const std::string target = dir.Path("out.bin");
        {
            OutputFile out(target);
            out.Write("abc", 3);
            out.Finish();
            if (kept) out.KeepForCommit();
            // The folder appears only after Finish, so opening and writing meet a free name and
            // Commit is the first step to find it taken.
            fs::create_directory(target);
            const Error e = Raised([&] { out.Commit(); });
            EXPECT_EQ(e.Kind(), ErrorKind::InputOutput) << e.what();
            EXPECT_EQ(e.File(), target);
            EXPECT_EQ(e.Fault(), "cannot replace: " + std::string(std::strerror(EISDIR)));
        }
        EXPECT_TRUE(fs::is_directory(target));
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
            left.push_back(entry.path().filename().string());
        // The listing is taken after the OutputFile has been destroyed, so a temporary left behind
        // by either Commit or the destructor would show up as a second entry.
        EXPECT_EQ(left, std::vector<std::string>{"out.bin"});
    }
}

TEST(ErrorKinds, ARefusalIsNoStreamError) {
    if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
    const test::TempDir dir;
    fs::create_directory_symlink(dir.Path(), dir.Path("ln"));
    bool refused = false;
    try {
        // The inner handler gets the first chance at the exception. If ERefusedPath derived from
        // StreamError it would be caught there, and refused would stay false.
        try {
            PrepareTarget(dir.Path(), "ln/f.txt");
        } catch (const StreamError&) {
            ADD_FAILURE() << "a refusal taken for a failed write";
        }
    } catch (const ERefusedPath& e) {
        refused = e.Kind() == ErrorKind::Refused;
    }
    // This also fails when PrepareTarget throws nothing at all.
    EXPECT_TRUE(refused);
}

// A message is the file, the fault and the offset, and a part that is not given leaves no
// separator behind: with an empty file, "no" stands alone.
TEST(ErrorKinds, MessagesJoinTheirParts) {
    EXPECT_STREQ(Error(ErrorKind::Damaged, "f.bin", "bad", 12).what(), "f.bin: bad at offset 12");
    EXPECT_STREQ(Error(ErrorKind::Refused, "", "no").what(), "no");
    EXPECT_STREQ(StreamError("f.bin", "write failed: No space").what(),
                 "f.bin: write failed: No space");
    // A block error knows no file, and its wording says "block offset" to tell a place within the
    // block from one within the file.
    EXPECT_STREQ(EBadBlock("checksum mismatch", 13).what(), "checksum mismatch at block offset 13");
    const ESetupFile e("s.exe", "bad trailer", 40, ErrorKind::NoSetupData);
    EXPECT_STREQ(e.what(), "s.exe: bad trailer at offset 40");
    // Offset and fault can also be read singly, so a caller need not take the message text apart.
    EXPECT_EQ(e.Offset(), 40);
    EXPECT_EQ(e.Fault(), "bad trailer");
}

}  // namespace
}  // namespace pondrel
