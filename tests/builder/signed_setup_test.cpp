// Setup files for signing and their digest tables: a PE installer makes the file a multiple of 8
// bytes long with zeros before the table and nothing else changes; a reader finds the trailer
// before a certificate table only when the PE security entry is set and lies in the file; the
// digest table holds what a block's sum misses, and every fault in it is named at its offset; a
// file without the table (an older one) still reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "builder/listing.h"
#include "builder/pe_file.h"
#include "builder/setup_file.h"
#include "builder/writer.h"
#include "compress/stream.h"
#include "fake_front_end.h"
#include "tests/support/setup_bytes.h"

namespace pondrel {
namespace {

using builder_test::FakeFrontEnd;
using builder_test::ReadFile;
using builder_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLfanew = 0x40;
constexpr std::size_t kOptional = kLfanew + 24;

void PutU16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
    PutU16(b, at, v & 0xFFFF);
    PutU16(b, at + 2, v >> 16);
}

struct PeShape {
    bool plus = true;                 // PE32+ (else PE32)
    std::uint32_t rva_count = 16;     // NumberOfRvaAndSizes
    std::uint32_t optional_size = 0;  // SizeOfOptionalHeader; 0: the usual for the kind
};

std::size_t SecurityAt(const PeShape& shape) {
    return kOptional + (shape.plus ? 144 : 128);
}

// The headers of a PE program, `size` bytes (filled with a pattern that holds '|' and zeros).
Bytes PeHeader(std::size_t size, const PeShape& shape = {}) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    b[0] = 'M';
    b[1] = 'Z';
    PutU32(b, 0x3C, kLfanew);
    b[kLfanew] = 'P';
    b[kLfanew + 1] = 'E';
    b[kLfanew + 2] = 0;
    b[kLfanew + 3] = 0;
    PutU16(b, kLfanew + 4 + 16,
           shape.optional_size != 0 ? shape.optional_size : (shape.plus ? 240 : 224));
    PutU16(b, kOptional, shape.plus ? 0x20B : 0x10B);
    PutU32(b, kOptional + (shape.plus ? 108 : 92), shape.rva_count);
    PutU32(b, SecurityAt(shape), 0);
    PutU32(b, SecurityAt(shape) + 4, 0);
    return b;
}

// Builds a setup file of two entries (a coded one and a stored one) with `header` in `dir`.
Bytes Build(TempDir& dir, const Bytes& header) {
    std::string text;
    for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i % 40) + " of it\n";
    dir.Write("a.txt", text);
    dir.Write("b.bin", "stored bytes");
    FakeFrontEnd ui;
    ui.header_file = dir.Write("stub.hdr", std::string(header.begin(), header.end()));
    ui.script = {"EXE=" + dir.Path("setup.exe"), "QUESTION=Go?",
                 "INPUT=" + dir.Path("a.txt"),   "OUTPUT=a.txt",
                 "INPUT=" + dir.Path("b.bin"),   "OUTPUT=d/b.bin"};
    EXPECT_EQ(RunBuild(ui), BuildOutcome::Written);
    const std::string bytes = ReadFile(dir.Path("setup.exe"));
    return Bytes(bytes.begin(), bytes.end());
}

SetupFileContents Read(const Bytes& bytes) {
    MemoryStream file(bytes);
    return ReadSetupFile(file);
}

TEST(PeSetupFile, PaddedToEightWithZerosBeforeTheTableAndOtherwiseTheSame) {
    for (std::size_t size = 400; size < 408; ++size) {
        SCOPED_TRACE("a header of " + std::to_string(size) + " bytes");
        TempDir dir;
        const Bytes pe_header = PeHeader(size);
        Bytes plain_header = pe_header;
        plain_header[0] = 'X';  // no longer a PE program: no padding
        const Bytes plain = Build(dir, plain_header);
        const Bytes pe = Build(dir, pe_header);
        EXPECT_EQ(pe.size() % kPeFileAlignment, 0u);
        ASSERT_GE(pe.size(), plain.size());
        const std::size_t padding = pe.size() - plain.size();
        EXPECT_LT(padding, 8u);
        // The PE file is the plain one with `padding` zeros after the header and its trailer
        // moved on by as much.
        Bytes expected = plain;
        expected[0] = 'M';
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(size), padding, 0);
        PutU32(expected, expected.size() - 4,
               static_cast<std::uint32_t>(test::DataStart(plain) + padding));
        EXPECT_EQ(pe, expected);
        EXPECT_EQ(ListingLines(Read(pe)), ListingLines(Read(plain)));
        MemoryStream file(pe);
        const SetupFileContents contents = ReadSetupFile(file);
        EXPECT_TRUE(contents.HasDigests);
        EXPECT_EQ(contents.DigestTableOffset, static_cast<std::int64_t>(size + padding));
        EXPECT_NO_THROW(VerifyDigests(file, contents.Entries));
    }
}

TEST(PeSetupFile, TheTrailerStandsBeforeACertificateTableOnlyWhenTheEntryHoldsIt) {
    struct Case {
        const char* what;
        PeShape shape;
        std::int64_t size_beyond = 0;  // the recorded size reaches this far past the file's end
        bool zero_offset = false;
        bool zero_size = false;
        bool found;
    };
    const Case cases[] = {
        {"PE32+", {}, 0, false, false, true},
        {"PE32", {false}, 0, false, false, true},
        {"a table that reaches past the end", {}, 1, false, false, false},
        {"offset zero", {}, 0, true, false, false},
        {"size zero", {}, 0, false, true, false},
        {"no security entry (4 directory entries)", {true, 4}, 0, false, false, false},
        {"an optional header too short for the entry", {true, 16, 100}, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Bytes unsigned_file = Build(dir, PeHeader(400, c.shape));
        // A certificate table that ends as a trailer pointing at offset 0 would: a reader that
        // looked at the end would find a trailer, but not this setup's.
        Bytes cert(64, 'C');
        cert[cert.size() - 5] = '|';
        for (std::size_t i = cert.size() - 4; i < cert.size(); ++i) cert[i] = 0;
        Bytes signed_file = unsigned_file;
        signed_file.insert(signed_file.end(), cert.begin(), cert.end());
        const auto offset = static_cast<std::uint32_t>(unsigned_file.size());
        PutU32(signed_file, SecurityAt(c.shape), c.zero_offset ? 0 : offset);
        PutU32(signed_file, SecurityAt(c.shape) + 4,
               c.zero_size ? 0 : static_cast<std::uint32_t>(cert.size() + c.size_beyond));
        MemoryStream file(signed_file);
        EXPECT_EQ(SetupDataEnd(file),
                  c.found ? offset : static_cast<std::int64_t>(signed_file.size()));
        if (c.found) {
            const SetupFileContents contents = ReadSetupFile(file);
            EXPECT_EQ(contents.DataEnd, offset);
            EXPECT_EQ(contents.FileSize, static_cast<std::int64_t>(signed_file.size()));
            EXPECT_EQ(ListingLines(contents), ListingLines(Read(unsigned_file)));
            for (const SetupFileEntry& entry : contents.Entries) {
                EXPECT_NO_THROW(VerifyDigest(file, entry));
                EXPECT_NO_THROW(VerifyEntry(file, entry));
            }
        } else {
            EXPECT_THROW(ReadSetupFile(file), ESetupFile);
        }
    }
}

TEST(PeSetupFile, OnlyAProgramWithItsSignatureInsideTheFileIsPe) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool pe;
    };
    const Bytes pe = PeHeader(400);
    Bytes far = pe;
    PutU32(far, 0x3C, 1000);  // e_lfanew beyond the file
    Bytes no_signature = pe;
    no_signature[kLfanew + 1] = 'X';
    const Case cases[] = {
        {"a PE program", pe, true},
        {"e_lfanew beyond the file", far, false},
        {"no PE signature", no_signature, false},
        {"only the DOS header's first bytes", Bytes(pe.begin(), pe.begin() + 40), false},
        {"an ELF program", Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        MemoryStream file(c.bytes);
        EXPECT_EQ(IsPeProgram(file), c.pe) << c.what;
        EXPECT_EQ(SetupDataEnd(file), static_cast<std::int64_t>(c.bytes.size())) << c.what;
    }
}

// --- the digest table -------------------------------------------------------------------------

// Where the parts of a built (unsigned) setup file are.
struct Layout {
    std::size_t data_start;
    std::size_t footer;
    std::size_t table;
};

Layout LayoutOf(const Bytes& setup) {
    Layout l{};
    l.data_start = test::DataStart(setup);
    l.footer = l.data_start - 16;
    l.table = l.footer - test::LoadU32(setup, l.footer + 12);
    return l;
}

TEST(DigestTable, FindsWhatTheSumsMissAndNamesEveryFaultAtItsOffset) {
    TempDir dir;
    const Bytes good = Build(dir, Bytes{'H', 'D', 'R'});
    const Layout at = LayoutOf(good);
    const SetupFileContents contents = Read(good);
    ASSERT_EQ(contents.Entries.size(), 2u);
    const SetupFileEntry& stored = contents.Entries[1];
    ASSERT_FALSE(stored.Block.coded);
    EXPECT_EQ(contents.DigestTableOffset, 3);
    EXPECT_EQ(contents.DigestSlots, 2);

    struct Case {
        const char* what;
        std::size_t flip;  // the byte whose bits are flipped
        std::string fault;
        std::int64_t offset;
        bool when_read;  // found by ReadSetupFile (else by VerifyDigests)
    };
    const auto block_at = static_cast<std::size_t>(stored.BlockOffset);
    const Case cases[] = {
        {"a byte of the stored block", block_at + 3, "digest mismatch in the block of \"d/b.bin\"",
         stored.BlockOffset, false},
        {"a byte of its digest", at.table + 36 + 32 + 5,
         "digest mismatch in the block of \"d/b.bin\"", stored.BlockOffset, false},
        {"a byte of a name", static_cast<std::size_t>(stored.RecordOffset) + 1,
         "digest mismatch in the question and records", static_cast<std::int64_t>(at.data_start),
         true},
        {"the question", at.data_start, "digest mismatch in the question and records",
         static_cast<std::int64_t>(at.data_start), true},
        {"the record digest", at.table + 4, "digest mismatch in the question and records",
         static_cast<std::int64_t>(at.data_start), true},
        {"the entry count", at.table, "the digest table names 253 entries for 2 slots",
         static_cast<std::int64_t>(at.table), true},
        {"the table length", at.footer + 12, "bad digest table length 155",
         static_cast<std::int64_t>(at.footer + 12), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        bad[c.flip] ^= 0xFF;
        MemoryStream file(bad);
        try {
            const SetupFileContents read = ReadSetupFile(file);
            ASSERT_FALSE(c.when_read) << "read";
            // The sums alone let it through: the block is stored, its sum is none.
            for (const SetupFileEntry& entry : read.Entries)
                EXPECT_NO_THROW(VerifyEntry(file, entry));
            VerifyDigests(file, read.Entries);
            ADD_FAILURE() << "verified";
        } catch (const ESetupFile& e) {
            EXPECT_EQ(e.Fault(), c.fault);
            EXPECT_EQ(e.Offset(), c.offset);
            EXPECT_EQ(e.Kind(), ErrorKind::Damaged);
        }
    }
}

// An entry count that is not the number of records refuses the file, once every record has been
// read: a record past the count is still read and checked, and the count the fault names is all
// of them.
TEST(DigestTable, ACountOtherThanTheRecordsRefusesTheFileOnceEveryRecordIsRead) {
    TempDir dir;
    const Bytes good = Build(dir, Bytes{'H', 'D', 'R'});
    const Layout at = LayoutOf(good);
    const SetupFileEntry second = Read(good).Entries[1];
    const auto flag_at =
        static_cast<std::size_t>(second.RecordOffset) + second.OutputName.size() + 1;
    struct Case {
        std::uint8_t count;
        bool bad_flag;  // the second record's run flag damaged
        std::string fault;
        std::int64_t offset;
    } const cases[] = {
        {0, false, "the digest table names 0 entries, the data holds 2",
         static_cast<std::int64_t>(at.table)},
        {1, false, "the digest table names 1 entries, the data holds 2",
         static_cast<std::int64_t>(at.table)},
        {1, true, "bad run flag", static_cast<std::int64_t>(flag_at)},
        {2, true, "bad run flag", static_cast<std::int64_t>(flag_at)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << int{c.count} << ", bad flag " << c.bad_flag);
        Bytes bad = good;
        bad[at.table] = c.count;
        if (c.bad_flag) bad[flag_at] = 'x';
        MemoryStream file(bad);
        try {
            ReadSetupFile(file);
            ADD_FAILURE() << "read";
        } catch (const ESetupFile& e) {
            EXPECT_EQ(e.Fault(), c.fault);
            EXPECT_EQ(e.Offset(), c.offset);
        }
    }
}

TEST(DigestTable, AFileWithoutOneOrWithAnotherVersionReadsAsAnOlderFile) {
    TempDir dir;
    const Bytes good = Build(dir, Bytes{'H', 'D', 'R'});
    const Bytes older = test::WithoutDigestTable(good);
    Bytes later = good;
    later[LayoutOf(good).footer + 8] = 2;  // version 2
    for (const Bytes& bytes : {older, later}) {
        MemoryStream file(bytes);
        const SetupFileContents contents = ReadSetupFile(file);
        EXPECT_FALSE(contents.HasDigests);
        EXPECT_EQ(ListingLines(contents), ListingLines(Read(good)));
        EXPECT_EQ(CheckedBy(contents), " (no digest table: only the block sums were checked)");
        EXPECT_EQ(DigestLines(contents), std::vector<std::string>{"no digest table"});
        for (const SetupFileEntry& entry : contents.Entries) {
            EXPECT_FALSE(entry.Digest.has_value());
            EXPECT_NO_THROW(VerifyDigest(file, entry));
        }
    }
    EXPECT_EQ(older.size(), good.size() - (36 + 2 * 32 + 16));
    EXPECT_EQ(CheckedBy(Read(good)), "");
}

TEST(DigestTable, ListsTheDigestsOfTheRecordsAndOfEveryBlock) {
    TempDir dir;
    const Bytes good = Build(dir, Bytes{'H', 'D', 'R'});
    const SetupFileContents contents = Read(good);
    const std::vector<std::string> lines = DigestLines(contents);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "records  " + DigestHex(contents.RecordDigest));
    const SetupFileEntry& b = contents.Entries[1];
    const Sha256Digest digest =
        Sha256Of(good.data() + b.BlockOffset, static_cast<std::size_t>(b.Block.length));
    EXPECT_EQ(lines[2], "sha256  " + DigestHex(digest) + "  d/b.bin");
    // A digest everyone knows: SHA-256 of "abc".
    EXPECT_EQ(DigestHex(Sha256Of("abc", 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pondrel
