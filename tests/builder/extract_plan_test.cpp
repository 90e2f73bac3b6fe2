// The extraction plan shared by pondrelc extract and the installer: which entries are written
// where, what refuses a setup file, the folders it names; and the carrying out of a plan on real
// folders (made and removed again, never through a link, all or nothing).

#include "builder/extract_plan.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "builder/ordered_work.h"
#include "builder/setup_file.h"
#include "builder/setup_format.h"
#include "builder/temporary.h"
#include "compress/block_format.h"
#include "compress/compress.h"
#include "compress/error.h"
#include "compress/file_path.h"
#include "compress/stream.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;

struct Item {
    std::string name;
    std::string bytes;  // below 21 bytes: a stored block
};

// A setup file of stored blocks after a 3-byte header, held in memory.
MemoryStream SetupImage(const std::vector<Item>& items) {
    std::string data = "HDR|";
    for (const Item& item : items) {
        data += EncodeRecord({item.name, TRunOption::RunNone, {}, false, ""});
        AppendInt32(data, static_cast<std::int32_t>(item.bytes.size()));
        data += item.bytes;
    }
    data += EncodeTrailer(3);
    return MemoryStream(std::vector<std::uint8_t>(data.begin(), data.end()));
}

std::vector<SetupFileEntry> Entries(const std::vector<std::string>& names) {
    std::vector<SetupFileEntry> entries;
    for (const std::string& name : names) {
        SetupFileEntry entry;
        entry.OutputName = name;
        entries.push_back(entry);
    }
    return entries;
}

// Per entry: W written, s superseded, k kept.
std::string Actions(const ExtractPlan& plan) {
    std::string out;
    for (const PlannedEntry& e : plan.entries)
        out += e.action == EntryAction::Write        ? 'W'
               : e.action == EntryAction::Superseded ? 's'
                                                     : 'k';
    return out;
}

TEST(ExtractPlan, PlacesSupersedesAndRefuses) {
    struct Case {
        std::vector<std::string> names;
        const char* actions;
        Refusal refusal;
        std::size_t refused;
    } const cases[] = {
        {{"a.txt", "c:\\d\\b.txt", "/d/c.txt"}, "WWW", Refusal::None, 0},
        {{"/d/x.txt", "c:\\d\\x.txt", "d/y", "d\\x.txt"}, "ssWW", Refusal::None, 0},
        {{"a", "..\\b", "c/.."}, "", Refusal::NamesNoFile, 1},
        {{"z", "a", "a/b"}, "", Refusal::FolderOfAnother, 1},
        {{"a/b/c", "x", "a\\b"}, "", Refusal::FolderOfAnother, 2},
        // A name that cannot be placed is found before any clash.
        {{"a", "a/b", "dir\\"}, "", Refusal::NamesNoFile, 2},
        {{}, "", Refusal::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.names));
        const ExtractPlan plan = PlanExtraction(Entries(c.names), "/out/x/");
        const std::string top = AbsoluteFolder("/out/x");  // Z:\out\x under Wine
        EXPECT_EQ(plan.top, top);
        EXPECT_TRUE(plan.make_top);
        EXPECT_EQ(plan.refusal, c.refusal);
        if (c.refusal != Refusal::None) {
            EXPECT_EQ(plan.refused_entry, c.refused);
            continue;
        }
        EXPECT_EQ(Actions(plan), c.actions);
        for (std::size_t i = 0; i < plan.entries.size(); ++i) {
            EXPECT_EQ(plan.entries[i].path, JoinPath(top, ExtractPath(c.names[i])));
            EXPECT_EQ(plan.entries[i].target, plan.entries[i].path);
        }
    }
}

TEST(ExtractPlan, InstallationRulesWriteEachInTurnBelowTheRoot) {
    PlanRules rules;
    rules.place = [](const SetupFileEntry& e) { return NormalPath("/opt/" + e.OutputName); };
    rules.root = NormalPath("/pkg");
    rules.top = rules.root;
    rules.same = SameTarget::EachInTurn;
    const ExtractPlan plan = MakePlan(Entries({"a/t", "b", "a/t", "a/u"}), rules);
    ASSERT_EQ(plan.refusal, Refusal::None);
    EXPECT_EQ(Actions(plan), "WWWW");
    EXPECT_EQ(plan.entries[0].path, NormalPath("/opt/a/t"));
    EXPECT_EQ(plan.entries[0].target, NormalPath("/pkg/opt/a/t"));
    EXPECT_FALSE(plan.make_top);
    // The folders the written targets go into, each once, in the order first needed.
    EXPECT_EQ(plan.folders,
              (std::vector<std::string>{NormalPath("/pkg/opt/a"), NormalPath("/pkg/opt")}));

    const ExtractPlan extraction = PlanExtraction(Entries({"a/t", "b", "a/t", "c/d/e"}), "/out");
    const std::string out = AbsoluteFolder("/out");
    EXPECT_EQ(extraction.folders, (std::vector<std::string>{out, JoinPath(out, "a"),
                                                            JoinPath(out, NormalPath("c/d"))}));
}

TEST(ExtractPlan, AFoldingSystemComparesNamesFolded) {
    PlanRules rules;
    // Targets are lexically normal (with the system's separators), as PlanExtraction makes them.
    rules.place = [](const SetupFileEntry& e) { return NormalPath("/c/" + e.OutputName); };
    rules.fold = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](char ch) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        });
        return s;
    };
    EXPECT_EQ(Actions(MakePlan(Entries({"Read.me", "READ.ME", "x"}), rules)), "sWW");
    const ExtractPlan clash = MakePlan(Entries({"Dir/f", "dir"}), rules);
    EXPECT_EQ(clash.refusal, Refusal::FolderOfAnother);
    EXPECT_EQ(clash.refused_entry, 1u);
}

TEST(ExtractPlan, RefusalTextNamesTheEntryPrintably) {
    const auto entries = Entries({"ok", "bad\x1b[2J/..", "a"});
    const ExtractPlan plan = PlanExtraction(entries, "/out");
    EXPECT_EQ(RefusalText(plan, entries),
              "the output name \"bad?[2J/..\" names no file inside the folder");
    const auto clashing = Entries({"a", "a/b"});
    EXPECT_EQ(RefusalText(PlanExtraction(clashing, "/out"), clashing),
              "the output name \"a\" is also the folder of another entry");
}

// An absolute path of `size` bytes (UTF-16 units on Windows) whose file name has `name` bytes.
std::string PathOf(std::size_t size, std::size_t name) {
    const std::string root = test::kWindows ? "c:\\" : "/";
    return root + std::string(size - root.size() - 1 - name, 'd') + kPathSeparator +
           std::string(name, 'f');
}

// A target that the system, or the temporary written beside it, could not take refuses the
// setup file in the plan: before, it failed part-way, after other files were written.
TEST(ExtractPlan, RefusesAPathLongerThanTheSystemTakes) {
    constexpr std::size_t kTemporary = 1 + kTemporarySuffixSize;  // "." and the suffix
    struct Case {
        const char* what;
        std::string path;
        const char* root;
        bool refused;
    };
    const std::string rooted = test::kWindows ? "c:\\r" : "/r";
    const Case cases[] = {
        {"fits with its temporary", PathOf(kMaxPathSize - kTemporary, 1), "", false},
        {"fits, its temporary does not", PathOf(kMaxPathSize - kTemporary + 1, 1), "", true},
        {"longer than the system takes", PathOf(kMaxPathSize + 1, 1), "", true},
        {"a long name: its temporary is cut to 255 bytes", PathOf(kMaxPathSize - 5, 250), "",
         false},
        {"a long name one byte longer", PathOf(kMaxPathSize - 4, 250), "", true},
        {"below a root the target counts", PathOf(kMaxPathSize - kTemporary, 1), rooted.c_str(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanRules rules;
        rules.place = [&c](const SetupFileEntry& e) {
            return e.OutputName == "ok" ? NormalPath(test::kWindows ? "c:\\ok" : "/ok") : c.path;
        };
        rules.root = c.root;
        rules.top = c.root;
        const auto entries = Entries({"ok", "long", "ok"});
        const ExtractPlan plan = MakePlan(entries, rules);
        if (!c.refused) {
            EXPECT_EQ(plan.refusal, Refusal::None);
            continue;
        }
        EXPECT_EQ(plan.refusal, Refusal::TooLong);
        EXPECT_EQ(plan.refused_entry, 1u);
        EXPECT_EQ(RefusalText(plan, entries),
                  "the output name \"long\" makes a path longer than this system takes (" +
                      std::to_string(WrittenPathSize(plan.entries[1].target)) + " of at most " +
                      std::to_string(kMaxPathSize) + (test::kWindows ? " characters)" : " bytes)"));
    }
}

// Runs WriteTemporaries and commits, as the front ends do.
void Carry(Stream& file, const std::vector<SetupFileEntry>& entries, const ExtractPlan& plan) {
    PlanFolders folders(plan.top);
    auto outputs = WriteTemporaries(file, entries, plan, folders);
    for (auto& out : outputs)
        if (out) out->Commit();
    folders.Keep();
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExtractPlan, CarriedOutAllOrNothing) {
    const test::TempDir dir;
    const fs::path made = fs::path(dir.Path()) / "new";
    const fs::path top = made / "x";
    {
        MemoryStream file =
            SetupImage({{"d/a.txt", "first"}, {"d/b.txt", "b"}, {"d/a.txt", "last"}});
        const SetupFileContents contents = ReadSetupFile(file);
        Carry(file, contents.Entries, PlanExtraction(contents.Entries, top.string()));
        EXPECT_EQ(ReadText(top / "d/a.txt"), "last");
        EXPECT_EQ(ReadText(top / "d/b.txt"), "b");
    }
    fs::remove_all(made);
    {
        // Nothing to write: the folder is made all the same.
        MemoryStream file = SetupImage({});
        const SetupFileContents contents = ReadSetupFile(file);
        Carry(file, contents.Entries, PlanExtraction(contents.Entries, top.string()));
        EXPECT_TRUE(fs::is_directory(top));
    }
    fs::remove_all(made);
    fs::create_directories(top / "f");
    {
        // The last entry's target is a folder: refused, and every folder the run made is gone.
        MemoryStream file = SetupImage({{"d/e/a.txt", "a"}, {"f", "f"}});
        const SetupFileContents contents = ReadSetupFile(file);
        const ExtractPlan plan = PlanExtraction(contents.Entries, top.string());
        {
            PlanFolders folders(plan.top);
            try {
                WriteTemporaries(file, contents.Entries, plan, folders);
                ADD_FAILURE() << "written";
            } catch (const ERefusedPath& e) {
                EXPECT_EQ(e.Kind(), ErrorKind::Refused);
                EXPECT_EQ(e.File(), (top / "f").string());
            }
        }
        EXPECT_FALSE(fs::exists(top / "d")) << "the folders made by the run are removed";
        EXPECT_TRUE(fs::is_directory(top / "f")) << "what was there stays";
    }
    fs::remove_all(made);
    {
        // A refused plan is never carried out.
        MemoryStream file = SetupImage({{"a", "a"}, {"a/b", "b"}});
        const SetupFileContents contents = ReadSetupFile(file);
        const ExtractPlan plan = PlanExtraction(contents.Entries, top.string());
        ASSERT_EQ(plan.refusal, Refusal::FolderOfAnother);
        PlanFolders folders(plan.top);
        try {
            WriteTemporaries(file, contents.Entries, plan, folders);
            ADD_FAILURE() << "carried out";
        } catch (const Error& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::Refused);
        }
        EXPECT_FALSE(fs::exists(top));
    }
}

TEST(ExtractPlan, FoldersStayBelowTheTopAndNeverFollowALink) {
    if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
    const test::TempDir dir;
    const fs::path root = dir.Path();
    fs::create_directories(root / "outside");
    fs::create_directories(root / "top");
    fs::create_directory_symlink(root / "outside", root / "top" / "ln");
    std::ofstream(root / "file") << "x";
    {
        PlanFolders folders((root / "top").string());
        EXPECT_THROW(folders.Prepare((root / "elsewhere" / "f").string()), ERefusedPath);
        EXPECT_THROW(folders.Prepare((root / "top" / "ln" / "sub" / "f").string()), ERefusedPath);
        EXPECT_EQ(folders.Prepare((root / "top" / "a" / "b" / "f").string()),
                  (root / "top" / "a" / "b" / "f").string());
        EXPECT_TRUE(fs::is_directory(root / "top" / "a" / "b"));
    }
    EXPECT_FALSE(fs::exists(root / "top" / "a")) << "not kept: removed";
    EXPECT_FALSE(fs::exists(root / "outside" / "sub"));
    EXPECT_THROW(PlanFolders((root / "file" / "x").string()), ERefusedPath);
    {
        // Without a top the system's own links are followed; only the missing folders are made.
        PlanFolders folders({});
        folders.Prepare((root / "top" / "ln" / "made" / "f").string());
        folders.Keep();
    }
    EXPECT_TRUE(fs::is_directory(root / "outside" / "made"));
}

// --- on several threads -------------------------------------------------------------------------

// The bytes of entry i below: empty, below 21 bytes (stored) or up to 9000 bytes of words.
std::string ManyText(std::size_t i) {
    static constexpr const char* kWords[] = {"setup ", "file ", "folder ", "the ", "of "};
    std::mt19937 rng(static_cast<unsigned>(i));
    std::string text = i % 17 == 0 ? "#!/bin/sh\n" : "";
    const std::size_t size = i % 13 == 0 ? i % 20 : (i * 997) % 9000;
    while (text.size() < size) text += kWords[rng() % std::size(kWords)];
    text.resize(size);
    return text;
}

// A setup file of `count` entries (coded text of many sizes, empty and stored blocks, "#!" heads,
// one name twice) in a file; `damaged` entries get a byte of their bit stream flipped.
std::string ManyEntries(const fs::path& file, std::size_t count,
                        const std::vector<std::size_t>& damaged = {}) {
    std::string data = "HDR|";
    std::map<std::size_t, std::size_t> block_at;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string text = ManyText(i);
        MemoryStream source(std::vector<std::uint8_t>(text.begin(), text.end())), block;
        TCompress().CompressStream(block, source, kMethodLH5);
        const std::string name = i == count - 1
                                     ? "d0/e0/f0.txt"  // the first entry's again
                                     : "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3) +
                                           "/f" + std::to_string(i) + ".txt";
        data += EncodeRecord({name, TRunOption::RunNone, {}, false, ""});
        AppendInt32(data, static_cast<std::int32_t>(block.Bytes().size()));
        block_at[i] = data.size();
        data.append(block.Bytes().begin(), block.Bytes().end());
    }
    data += EncodeTrailer(3);
    for (std::size_t i : damaged) data.at(block_at[i] + kBlockHeaderSize + 40) ^= 0x5A;
    std::ofstream(file, std::ios::binary) << data;
    return file.string();
}

// Every file below `top`: its contents, and "x" after them when it is executable.
std::map<std::string, std::string> Files(const fs::path& top) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (!e.is_regular_file()) continue;
        const bool exec = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        files[e.path().lexically_relative(top).generic_string()] =
            ReadText(e.path()) + (exec ? "x" : "");
    }
    return files;
}

// An extraction of `setup` below `top` on `threads` threads, committed as pondrelc extract does;
// the failure's message, or empty. `written` gets the entries told, in the order told, and
// `gauge` (when given) the counts of entries done, as told.
std::string ExtractOn(std::size_t threads, const std::string& setup, const fs::path& top,
                      std::vector<std::size_t>& written,
                      std::vector<std::size_t>* gauge = nullptr) {
    FileStream file(setup, FileStream::Mode::OpenRead);
    const SetupFileContents contents = ReadSetupFile(file);
    const ExtractPlan plan = PlanExtraction(contents.Entries, top.string());
    PlanFolders folders(plan.top);
    try {
        auto outputs = WriteTemporaries(
            file, contents.Entries, plan, folders, [&](std::size_t i) { written.push_back(i); },
            threads,
            [&](std::size_t done) {
                if (gauge) gauge->push_back(done);
            });
        for (auto& out : outputs)
            if (out) out->Commit();
        folders.Keep();
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

TEST(ExtractPlan, ManyThreadsWriteWhatOneWrites) {
    const test::TempDir dir;
    const fs::path root = dir.Path();
    constexpr std::size_t kCount = 400;
    const std::string setup = ManyEntries(root / "setup.bin", kCount);
    std::vector<std::size_t> one_told, eight_told, gauge;
    ASSERT_EQ(ExtractOn(1, setup, root / "one", one_told), "");
    ASSERT_EQ(ExtractOn(8, setup, root / "eight", eight_told, &gauge), "");
    // The gauge rises to every entry (the superseded one too), never back.
    ASSERT_FALSE(gauge.empty());
    EXPECT_TRUE(std::is_sorted(gauge.begin(), gauge.end()));
    EXPECT_EQ(std::adjacent_find(gauge.begin(), gauge.end()), gauge.end());
    EXPECT_EQ(gauge.back(), kCount);
    const auto one = Files(root / "one");
    EXPECT_EQ(one.size(), kCount - 1);
    EXPECT_EQ(one.at("d0/e0/f0.txt"), ManyText(kCount - 1)) << "the last of the name wins";
    EXPECT_EQ(Files(root / "eight"), one);
    // Told in entry order, every written entry once (the first is superseded by the last).
    EXPECT_EQ(eight_told, one_told);
    ASSERT_EQ(one_told.size(), kCount - 1);
    EXPECT_EQ(one_told.front(), 1u);
    EXPECT_TRUE(std::is_sorted(one_told.begin(), one_told.end()));

    // Damaged blocks in the middle, one after another: the first in entry order is the one
    // told, and nothing stays behind, no temporary, no folder.
    const std::string bad = ManyEntries(root / "bad.bin", kCount, {200, 201, 203});
    std::vector<std::size_t> told;
    const std::string sequential = ExtractOn(1, bad, root / "x1", told);
    EXPECT_NE(sequential.find("\"d0/e2/f200.txt\""), std::string::npos) << sequential;
    for (std::size_t threads : {2, 8, 64}) {
        SCOPED_TRACE(threads);
        const fs::path top = root / ("x" + std::to_string(threads));
        EXPECT_EQ(ExtractOn(threads, bad, top, told), sequential);
        EXPECT_FALSE(fs::exists(top));
    }
    EXPECT_FALSE(fs::exists(root / "x1"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 4)
        << "setup.bin, bad.bin, one, eight";
}

#ifdef __linux__
// The default count of workers is the CPUs this thread may run on (taskset, a cpuset), not the
// machine's: on two of them, two workers.
TEST(ExtractPlan, TheDefaultWorkersFollowTheCpusAllowed) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) cpus.push_back(cpu);
    EXPECT_EQ(AvailableThreads(), cpus.size());
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (cpus.size() < n) continue;
        SCOPED_TRACE(n);
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t k = 0; k < n; ++k) CPU_SET(cpus[k], &some);
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(AvailableThreads(), n);
        EXPECT_EQ(WorkerCount(0, 1000), n);
        EXPECT_EQ(WorkerCount(0, 1), 1u);
        EXPECT_EQ(WorkerCount(8, 1000), 8u) << "a count asked for is taken as it is";
        ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    }
}
#endif

}  // namespace
}  // namespace pondrel
