// End to end: setup files signed as Windows users sign them, and the digest table as pondrelc
// reads it. A setup file built over a PE installer is signed with osslsigncode and a throwaway
// certificate made by openssl here, verified, then listed, checked and extracted as the unsigned
// one is; a byte flipped in a stored block fails check and extract naming the entry, with
// nothing written; a file without a table (an older one) still extracts, and check says that
// only the block sums were checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "inputs.h"
#include "process.h"
#include "tests/support/platform.h"
#include "tests/support/setup_bytes.h"

namespace pondrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPondrelc = PONDRELC_PATH;

RunResult Pondrelc(const std::vector<std::string>& args) {
    return Run(kPondrelc, args);
}

// `name` in a folder of PATH, or "".
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::error_code ec;
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

// A PE program to use as the setup header: the first of the build's candidates that exists.
std::string PeHeader() {
    std::stringstream candidates(PONDREL_PE_SAMPLES);
    std::string candidate;
    while (std::getline(candidates, candidate, ',')) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return {};
}

const Bytes kText = Text(30'000, 21);
const Bytes kStored = Random(700, 22);  // does not compress: a stored block, with no sum

// Builds DIR/NAME from two inputs (a coded and a stored block) over `header`.
void Build(const TempDir& dir, const std::string& name, const std::string& header) {
    WriteFile(dir / "a.txt", kText);
    WriteFile(dir / "b.bin", kStored);
    WriteFile(dir / "setup.prj", B("EXE=" + name + "\nQUESTION=Go?\nINPUT=a.txt\nOUTPUT=a.txt\n" +
                                   "INPUT=b.bin\nOUTPUT=d\\b.bin\n"));
    const RunResult r = RunIn(dir.Path(), kPondrelc, {"build", "--header", header, "setup.prj"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void ExpectExtracted(const std::string& setup, const fs::path& out) {
    const RunResult r = Pondrelc({"extract", setup, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile((out / "a.txt").string()), kText);
    EXPECT_EQ(ReadFile((out / "d" / "b.bin").string()), kStored);
}

TEST(SignedSetup, ASignedSetupProgramVerifiesAndReadsAsTheUnsignedOne) {
    if (test::kWindows) GTEST_SKIP() << "osslsigncode and openssl are Linux programs here";
    const std::string signer = FindProgram("osslsigncode");
    const std::string openssl = FindProgram("openssl");
    if (signer.empty() || openssl.empty()) GTEST_SKIP() << "osslsigncode or openssl missing";
    const std::string header = PeHeader();
    if (header.empty()) GTEST_SKIP() << "no PE program to use as the setup header";

    TempDir dir;
    Build(dir, "setup.exe", header);
    const std::string setup = dir / "setup.exe";
    const Bytes unsigned_bytes = ReadFile(setup);
    EXPECT_EQ(unsigned_bytes.size() % 8, 0u) << "a signer adds no padding of its own";

    const RunResult cert = RunIn(
        dir.Path(), openssl,
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
         "-days", "2", "-subj", "/CN=Test Signing", "-addext", "extendedKeyUsage=codeSigning"});
    ASSERT_EQ(cert.status, 0) << cert.err;
    const RunResult sign =
        RunIn(dir.Path(), signer,
              {"sign", "-certs", "cert.pem", "-key", "key.pem", "-n", "Pondrel test", "-h",
               "sha256", "-in", "setup.exe", "-out", "signed.exe"});
    ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
    const RunResult verify =
        RunIn(dir.Path(), signer, {"verify", "-CAfile", "cert.pem", "-in", "signed.exe"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    const std::string signed_setup = dir / "signed.exe";
    const Bytes signed_bytes = ReadFile(signed_setup);
    ASSERT_GT(signed_bytes.size(), unsigned_bytes.size());
    // Past the header, the data and the trailer are where they were: the signature follows them.
    const std::size_t data_start = test::DataStart(unsigned_bytes);
    EXPECT_TRUE(std::equal(unsigned_bytes.begin() + static_cast<std::ptrdiff_t>(data_start),
                           unsigned_bytes.end(),
                           signed_bytes.begin() + static_cast<std::ptrdiff_t>(data_start)));

    for (const char* command : {"list", "check"}) {
        SCOPED_TRACE(command);
        const RunResult plain = Pondrelc({command, setup});
        const RunResult signed_run = Pondrelc({command, signed_setup});
        EXPECT_EQ(signed_run.status, 0) << signed_run.err;
        EXPECT_EQ(signed_run.err, "");
        std::string expected = plain.out;
        if (std::string(command) == "check") expected.replace(0, setup.size(), signed_setup);
        EXPECT_EQ(signed_run.out, expected);
    }
    EXPECT_EQ(Pondrelc({"check", signed_setup}).out,
              signed_setup + ": 2 entries, every block sound\n");
    EXPECT_EQ(Pondrelc({"list", "--digests", signed_setup}).out,
              Pondrelc({"list", "--digests", setup}).out);
    ExpectExtracted(signed_setup, dir / "out");
}

TEST(Digests, AByteFlippedInAStoredBlockFailsCheckAndExtractNamingTheEntry) {
    TempDir dir;
    WriteFile(dir / "stub.hdr", B("not a PE program, a header"));
    Build(dir, "setup.bin", "stub.hdr");
    const std::string setup = dir / "setup.bin";
    const Bytes good = ReadFile(setup);
    const auto at = std::search(good.begin(), good.end(), kStored.begin(), kStored.end());
    ASSERT_NE(at, good.end());

    const RunResult listed = Pondrelc({"list", "--digests", setup});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> lines = SplitLines(listed.out);
    ASSERT_EQ(lines.size(), 6u) << listed.out;  // question, 2 entries, records, 2 digests
    EXPECT_TRUE(lines[3].starts_with("records  ")) << lines[3];
    EXPECT_TRUE(lines[5].starts_with("sha256  ") && lines[5].ends_with("  d\\b.bin")) << lines[5];
    EXPECT_EQ(lines[5].size(),
              std::string("sha256  ").size() + 64 + std::string("  d\\b.bin").size());

    Bytes bad = good;
    bad[static_cast<std::size_t>(at - good.begin()) + 100] ^= 0x01;
    const std::string damaged = dir / "damaged.bin";
    WriteFile(damaged, bad);
    const RunResult check = Pondrelc({"check", damaged});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_NE(check.err.find("digest mismatch in the block of \"d\\b.bin\""), std::string::npos)
        << check.err;
    const RunResult extract = Pondrelc({"extract", damaged, dir / "out"});
    EXPECT_EQ(extract.status, 1);
    EXPECT_NE(extract.err.find("d\\b.bin"), std::string::npos) << extract.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << "nothing written, not even the folder";

    // The same file without its table, as an older builder wrote it.
    const std::string older = dir / "older.bin";
    WriteFile(older, test::WithoutDigestTable(good));
    const RunResult older_check = Pondrelc({"check", older});
    EXPECT_EQ(older_check.status, 0) << older_check.err;
    EXPECT_EQ(older_check.out,
              older +
                  ": 2 entries, every block sound (no digest table: only the block sums were "
                  "checked)\n");
    EXPECT_EQ(Pondrelc({"list", "--digests", older}).out,
              lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\nno digest table\n");
    ExpectExtracted(older, dir / "older-out");
}

}  // namespace
}  // namespace pondrel::e2e
