// Interoperability: the LH5 data of our coded blocks, wrapped into .lzh archives, must be read back
// byte for byte by three independent LHA readers (lhasa, bsdtar, 7z). Stored blocks travel as
// -lh0- members, which checks the archive wrapper itself on the same path.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compress/compress.h"
#include "compress/stream.h"
#include "tests/interop/lzh_writer.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Files, folders and processes

using test::TempDir;

// Reads `size` bytes from `offset`, or the whole file when size is npos.
Bytes ReadFile(const fs::path& path, std::size_t offset = 0, std::size_t size = std::string::npos) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    const auto length = static_cast<std::size_t>(fs::file_size(path));
    if (offset > length) offset = length;
    if (size == std::string::npos || size > length - offset) size = length - offset;
    Bytes bytes(size);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in.gcount()) != size)
        throw std::runtime_error("cannot read " + std::to_string(size) + " bytes of " +
                                 path.string());
    return bytes;
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

struct ToolResult {
    bool started = false;
    int exit_code = -1;  // -1: ended by a signal
    Bytes out;
    std::string err;
};

// Runs argv (looked up in PATH) with stdin from /dev/null, capturing stdout and stderr in files.
ToolResult RunTool(const std::vector<std::string>& argv, const fs::path& work) {
    const fs::path out_path = work / "tool.stdout";
    const fs::path err_path = work / "tool.stderr";
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.Get(), 1, out_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(actions.Get(), 2, err_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    ToolResult result;
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], actions.Get(), nullptr, args.data(), ::environ) != 0)
        return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.started = true;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(out_path);
    Bytes err = ReadFile(err_path);
    result.err.assign(err.begin(), err.end());
    return result;
}

// ---------------------------------------------------------------------------------------------
// The three readers

struct Peer {
    const char* tool;
    const char* package;  // the Debian package that provides it
    // The command that extracts the one member of `archive`, to stdout or into `dir`.
    std::vector<std::string> (*command)(const std::string& archive, const std::string& dir);
    bool to_stdout;
};

const Peer kPeers[] = {
    // lhasa is called by its own name: "lha" may be an alternative for another program. It
    // extracts into a folder, because printing to stdout ends with status 0 even on a CRC error.
    {"lhasa", "lhasa",
     [](const std::string& a, const std::string& d) {
         return std::vector<std::string>{"lhasa", "xqfw=" + d, a};
     },
     false},
    {"bsdtar", "libarchive-tools",
     [](const std::string& a, const std::string&) {
         return std::vector<std::string>{"bsdtar", "-xOf", a};
     },
     true},
    {"7z", "7zip or p7zip-full",
     [](const std::string& a, const std::string&) {
         return std::vector<std::string>{"7z", "x", "-so", a};
     },
     true},
};

struct Extracted {
    ToolResult run;
    bool found = false;  // the member came out (always true for stdout)
    Bytes bytes;
};

// Has `peer` extract `member` from `archive`; `work` is a scratch folder of the test.
Extracted Extract(const Peer& peer, const fs::path& archive, const std::string& member,
                  const fs::path& work) {
    const fs::path dir = work / (std::string("out-") + peer.tool);
    fs::remove_all(dir);
    fs::create_directory(dir);
    Extracted e;
    e.run = RunTool(peer.command(archive.string(), dir.string()), work);
    if (peer.to_stdout) {
        e.found = e.run.started;
        e.bytes = e.run.out;
    } else if (fs::exists(dir / member)) {
        e.found = true;
        e.bytes = ReadFile(dir / member);
    }
    fs::remove_all(dir);
    return e;
}

std::string NotFound(const Peer& peer) {
    return std::string("LHA reader '") + peer.tool +
           "' not found in PATH; install the Debian package " + peer.package;
}

// Empty when equal, otherwise where the bytes part.
std::string Mismatch(const Bytes& want, const Bytes& got) {
    if (want == got) return {};
    auto [w, g] = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
    std::ostringstream s;
    s << "output of " << got.size() << " bytes differs from the " << want.size()
      << "-byte original at offset " << (w - want.begin());
    return s.str();
}

// Every peer must give back `original` as `member` of `archive`, with exit status 0.
void ExpectAllPeersRead(const fs::path& archive, const std::string& member, const Bytes& original,
                        const fs::path& work) {
    for (const Peer& peer : kPeers) {
        SCOPED_TRACE(peer.tool);
        Extracted e = Extract(peer, archive, member, work);
        ASSERT_TRUE(e.run.started) << NotFound(peer);
        EXPECT_EQ(e.run.exit_code, 0) << peer.tool << " failed on " << archive << ": " << e.run.err;
        ASSERT_TRUE(e.found) << peer.tool << " extracted no " << member << " from " << archive
                             << ": " << e.run.err;
        EXPECT_EQ(Mismatch(original, e.bytes), "") << peer.tool << " on " << archive;
    }
}

// ---------------------------------------------------------------------------------------------
// Corpus sources

Bytes Random(std::uint64_t seed, std::size_t size) {
    std::mt19937_64 rng(seed);
    Bytes out(size);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return out;
}

Bytes WithSignature(Bytes rest) {
    rest.insert(rest.begin(), std::begin(kBlockSignature), std::end(kBlockSignature));
    return rest;
}

Bytes Repeat(const Bytes& pattern, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern[i % pattern.size()];
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The C headers of this machine, concatenated in name order, cut to `size` bytes from `offset`.
Bytes HeaderText(std::size_t offset, std::size_t size) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator("/usr/include"))
        if (e.is_regular_file() && e.path().extension() == ".h") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    Bytes all;
    for (const fs::path& f : files) {
        Bytes b = ReadFile(f);
        all.insert(all.end(), b.begin(), b.end());
        if (all.size() >= offset + size) break;
    }
    if (all.size() < offset + size)
        throw std::runtime_error("/usr/include holds only " + std::to_string(all.size()) +
                                 " bytes of headers, the corpus needs " +
                                 std::to_string(offset + size));
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(offset),
                 all.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// A slice of a program on this machine: cmake if installed, else this test itself.
Bytes ProgramBytes(std::size_t offset, std::size_t size) {
    for (const char* p : {"/usr/bin/cmake", "/proc/self/exe"}) {
        std::error_code ec;
        if (fs::file_size(p, ec) >= offset + size && !ec) return ReadFile(p, offset, size);
    }
    throw std::runtime_error("no program file of " + std::to_string(offset + size) +
                             " bytes found for the binary corpus");
}

// Text with incompressible stretches between, so that the coder's tables change from block to
// block and the window holds both kinds.
Bytes Mixed() {
    Bytes text = HeaderText(300000, 240000);
    Bytes out;
    for (std::size_t i = 0; i < 8; ++i) {
        out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(i * 30000),
                   text.begin() + static_cast<std::ptrdiff_t>((i + 1) * 30000));
        Bytes noise = Random(100 + i, 3000 + 1000 * i);
        out.insert(out.end(), noise.begin(), noise.end());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The corpus

enum class Expect { kCoded, kStored, kEither };

struct Case {
    const char* name;
    std::function<Bytes()> make;
    Expect expect;
    int level;  // header level of the archive
};

std::vector<Case> Corpus() {
    std::vector<Case> c = {
        {"text_headers_1m", [] { return HeaderText(0, 1000000); }, Expect::kCoded, 2},
        {"text_headers_200k", [] { return HeaderText(700000, 200000); }, Expect::kCoded, 0},
        {"program_1m", [] { return ProgramBytes(0, 1 << 20); }, Expect::kCoded, 0},
        {"program_slice_300k", [] { return ProgramBytes(1 << 20, 300000); }, Expect::kCoded, 2},
        {"mixed_text_noise", Mixed, Expect::kCoded, 2},
        {"random_256k", [] { return Random(1, 256 * 1024); }, Expect::kStored, 0},
        {"random_signature_256k", [] { return WithSignature(Random(2, 256 * 1024)); },
         Expect::kCoded, 2},
        {"zeros_512k", [] { return Bytes(512 * 1024, 0); }, Expect::kCoded, 0},
        {"pattern_abc_300k", [] { return Repeat(Text("abc"), 300000); }, Expect::kCoded, 2},
        {"pattern_crlf_line_200k",
         [] { return Repeat(Text("0123456789 The quick brown fox.\r\n"), 200000); }, Expect::kCoded,
         0},
        {"run_then_text",
         [] {
             Bytes b(100000, 'x');
             Bytes t = HeaderText(0, 60000);
             b.insert(b.end(), t.begin(), t.end());
             return b;
         },
         Expect::kCoded, 2},
        // Repeats at distance 8191 and 8192 reach the far end of the window; 8193 is just beyond
        // it. The signature keeps the last one coded even though it hardly shrinks.
        {"period_8191_signature", [] { return WithSignature(Repeat(Random(3, 8191), 40000)); },
         Expect::kCoded, 0},
        {"period_8192_signature", [] { return WithSignature(Repeat(Random(4, 8192), 40000)); },
         Expect::kCoded, 2},
        {"period_8193_signature", [] { return WithSignature(Repeat(Random(5, 8193), 40000)); },
         Expect::kCoded, 0},
        {"period_300_random", [] { return Repeat(Random(6, 300), 150000); }, Expect::kCoded, 2},
        {"empty", [] { return Bytes(); }, Expect::kStored, 0},
        {"tiny_20", [] { return Bytes(20, 'a'); }, Expect::kStored, 2},
        {"zeros_100", [] { return Bytes(100, 0); }, Expect::kEither, 0},
        {"text_64", [] { return HeaderText(5000, 64); }, Expect::kEither, 2},
    };
    // Sizes around one and two windows.
    const std::pair<const char*, std::size_t> window_sizes[] = {
        {"text_8191", 8191},   {"text_8192", 8192},   {"text_8193", 8193},
        {"text_16383", 16383}, {"text_16384", 16384}, {"text_16385", 16385}};
    int level = 0;
    for (const auto& [name, size] : window_sizes) {
        c.push_back({name, [size] { return HeaderText(200000, size); }, Expect::kCoded, level});
        level = 2 - level;
    }
    // Small sources that still code: the signature forces it.
    const std::pair<const char*, std::size_t> small_sizes[] = {{"signature_21", 21},
                                                               {"signature_22", 22},
                                                               {"signature_37", 37},
                                                               {"signature_64", 64},
                                                               {"signature_100", 100}};
    for (const auto& [name, size] : small_sizes) {
        c.push_back({name, [size] { return WithSignature(Random(size, size - 5)); }, Expect::kCoded,
                     level});
        level = 2 - level;
    }
    // Short periodic sources and runs that end just after a longest match (256 bytes): the match
    // finder clips the last match to the bytes left.
    const std::pair<const char*, std::size_t> runs[] = {
        {"signature_run_256", 256}, {"signature_run_257", 257}, {"signature_run_258", 258},
        {"signature_run_259", 259}, {"signature_run_512", 512}, {"signature_run_515", 515}};
    for (const auto& [name, size] : runs) {
        c.push_back(
            {name, [size] { return WithSignature(Bytes(size, 0)); }, Expect::kCoded, level});
        level = 2 - level;
    }
    c.push_back({"signature_ab_45", [] { return WithSignature(Repeat(Text("ab"), 40)); },
                 Expect::kCoded, 0});
    c.push_back({"signature_abc_cut_33", [] { return WithSignature(Repeat(Text("abc"), 28)); },
                 Expect::kCoded, 2});
    return c;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << " (level " << c.level << ")";
}

class InteropTest : public testing::TestWithParam<Case> {};

TEST_P(InteropTest, PeersReadOurBlock) {
    const Case& c = GetParam();
    const Bytes source = c.make();

    MemoryStream in(source);
    MemoryStream out;
    TCompress compress;
    compress.CompressStream(out, in, kMethodLH5);
    const Bytes& block = out.Bytes();
    const bool coded = lzh::IsCodedBlock(block);
    if (c.expect == Expect::kCoded) {
        ASSERT_TRUE(coded) << c.name << ": " << source.size() << " bytes gave a stored block";
    }
    if (c.expect == Expect::kStored) {
        ASSERT_FALSE(coded) << c.name << ": " << source.size() << " bytes gave a coded block";
    }
    RecordProperty("block", coded ? "lh5" : "stored");

    TempDir dir;
    const std::string member = std::string(c.name) + ".bin";
    const fs::path archive = dir / (std::string(c.name) + ".lzh");
    WriteFile(archive, lzh::ArchiveFromBlock(source, block, member, c.level));
    ExpectAllPeersRead(archive, member, source, dir.Path());
}

INSTANTIATE_TEST_SUITE_P(Corpus, InteropTest, testing::ValuesIn(Corpus()),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// The wrapper itself

TEST(LzhWriter, Crc16CheckValue) {
    const Bytes digits = Text("123456789");
    EXPECT_EQ(lzh::Crc16(digits), 0xBB3D);
    // Chaining over parts gives the sum over the whole.
    EXPECT_EQ(lzh::Crc16(std::span(digits).subspan(4), lzh::Crc16(std::span(digits).first(4))),
              0xBB3D);
}

struct NameCase {
    int level;
    std::size_t name_length;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << "level " << c.level << ", name of " << c.name_length << " bytes";
}

class LzhNameTest : public testing::TestWithParam<NameCase> {};

// Names at the size limits of each level; at level 2 a 222-byte name would give a header of 256
// bytes, whose low size byte 0 reads as the end mark: the writer lengthens that header.
TEST_P(LzhNameTest, PeersReadStoredMember) {
    const NameCase& nc = GetParam();
    const Bytes source = HeaderText(0, 5000);
    std::string name(nc.name_length, 'n');
    name.replace(name.size() - 4, 4, ".txt");
    lzh::Member m{lzh::kLh0, name, nc.level, static_cast<std::uint32_t>(source.size()),
                  lzh::Crc16(source)};
    const Bytes archive_bytes = lzh::Archive(m, source);
    if (nc.level == 2) {
        const std::size_t header_size = archive_bytes[0] | std::size_t{archive_bytes[1]} << 8;
        EXPECT_NE(header_size & 0xFF, 0u);
    }
    TempDir dir;
    const fs::path archive = dir / "names.lzh";
    WriteFile(archive, archive_bytes);
    ExpectAllPeersRead(archive, name, source, dir.Path());
}

INSTANTIATE_TEST_SUITE_P(Names, LzhNameTest,
                         testing::Values(NameCase{0, 5}, NameCase{0, 221}, NameCase{2, 5},
                                         NameCase{2, 221}, NameCase{2, 222}, NameCase{2, 223}),
                         [](const testing::TestParamInfo<NameCase>& p) {
                             return "level" + std::to_string(p.param.level) + "_name" +
                                    std::to_string(p.param.name_length);
                         });

// The round trips above prove our CRC-16 and header checks right only if the readers verify them.
// A damaged copy of a sound archive shows which readers do: those named must not give the
// original back with status 0 (for data damage: must end with a non-zero status).
struct DamageCase {
    const char* name;
    int level;
    bool in_data;       // flip a bit in the packed data, else in the header's timestamp
    const char* peers;  // the readers that must notice, separated by spaces
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class DamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, ReadersNotice) {
    const DamageCase& dc = GetParam();
    const Bytes source = HeaderText(0, 20000);
    const std::string member = "damaged.txt";
    const lzh::Member m{lzh::kLh0, member, dc.level, static_cast<std::uint32_t>(source.size()),
                        lzh::Crc16(source)};
    const std::size_t header_size =
        lzh::Header(m, static_cast<std::uint32_t>(source.size())).size();
    Bytes archive_bytes = lzh::Archive(m, source);
    archive_bytes[dc.in_data ? header_size + 1000 : 15] ^= 0x01;  // 15: the timestamp's low byte

    TempDir dir;
    const fs::path archive = dir / "damaged.lzh";
    WriteFile(archive, archive_bytes);
    const std::string peers = std::string(" ") + dc.peers + " ";
    for (const Peer& peer : kPeers) {
        if (peers.find(std::string(" ") + peer.tool + " ") == std::string::npos) continue;
        SCOPED_TRACE(peer.tool);
        Extracted e = Extract(peer, archive, member, dir.Path());
        ASSERT_TRUE(e.run.started) << NotFound(peer);
        if (dc.in_data) {
            EXPECT_NE(e.run.exit_code, 0) << peer.tool << " accepted a wrong data CRC";
        } else {
            EXPECT_FALSE(e.run.exit_code == 0 && e.found && e.bytes == source)
                << peer.tool << " accepted a damaged header";
        }
    }
}

// 7z does not verify the header CRC of level-2 headers.
INSTANTIATE_TEST_SUITE_P(Damage, DamageTest,
                         testing::Values(DamageCase{"level0_data", 0, true, "lhasa bsdtar 7z"},
                                         DamageCase{"level2_data", 2, true, "lhasa bsdtar 7z"},
                                         DamageCase{"level0_header", 0, false, "lhasa bsdtar 7z"},
                                         DamageCase{"level2_header", 2, false, "lhasa bsdtar"}),
                         [](const testing::TestParamInfo<DamageCase>& p) { return p.param.name; });

}  // namespace
}  // namespace pondrel
