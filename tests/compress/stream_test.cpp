// The stream layer: file streams with 64-bit positions and errors that name the file.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "compress/stream.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

TEST(FileStream, WriteSeekReadRoundTrip) {
    TempDir dir;
    const std::string path = dir.Path("a.bin");
    {
        FileStream f(path, FileStream::Mode::Create);
        f.Write("hello world", 11);
        // Seeking back to 6 makes this write replace "world" in place (bytes 6 to 10), so the
        // position and the size both come out as 11 and the file does not grow to 16.
        f.Seek(6);
        f.Write("WORLD", 5);
        EXPECT_EQ(f.Position(), 11);
        EXPECT_EQ(f.Size(), 11);
        f.Close();
    }
    FileStream f(path, FileStream::Mode::OpenRead);
    char buf[32] = {};
    EXPECT_EQ(f.Read(buf, sizeof buf), 11u);
    EXPECT_EQ(std::string(buf, 11), "hello WORLD");
    // At the end of the file a read gives 0 rather than throwing.
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    EXPECT_THROW(f.Write("x", 1), StreamError);
}

TEST(FileStream, PositionsBeyond4GiB) {
    TempDir dir;
    FileStream f(dir.Path("sparse.bin"), FileStream::Mode::Create);
    // The braces make the shift 64-bit. The value is 4294967301, which cut to 32 bits would be 5,
    // so a position kept in 32 bits would show up as 6 after the write.
    const std::int64_t far = (std::int64_t{1} << 32) + 5;
    // A file stream may seek past its end, here in an empty file, whereas MemoryStream refuses
    // that below.
    f.Seek(far);
    f.Write("z", 1);
    EXPECT_EQ(f.Position(), far + 1);
    EXPECT_EQ(f.Size(), far + 1);
}

TEST(FileStream, ErrorsNameTheFile) {
    TempDir dir;
    struct Case {
        std::string path;
        FileStream::Mode mode;
    };
    const Case cases[] = {
        {dir.Path("missing.bin"), FileStream::Mode::OpenRead},
        {dir.Path("no/such/folder/out.bin"), FileStream::Mode::Create},
        {dir.Path(""), FileStream::Mode::OpenRead},  // a folder
    };
    for (const auto& c : cases) {
        try {
            FileStream f(c.path, c.mode);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const StreamError& e) {
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

TEST(MemoryStream, ReadWriteSeek) {
    MemoryStream m;
    m.Write("abcdef", 6);
    m.Seek(2);
    m.Write("XY", 2);
    m.Seek(0);
    char buf[8] = {};
    EXPECT_EQ(m.Read(buf, 8), 6u);
    EXPECT_EQ(std::string(buf, 6), "abXYef");
    // Seven is one past the end of the six bytes held.
    EXPECT_THROW(m.Seek(7), StreamError);
}

}  // namespace
}  // namespace pondrel
