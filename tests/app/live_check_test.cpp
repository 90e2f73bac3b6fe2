// LiveCheck: the check of the script being typed, on its own thread. Only the newest request is
// reported, each result belongs to the text of its own request, and the check never asks or
// writes.

#include "app/live_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

// Collects the reports of a LiveCheck, and waits for one of a generation.
class Reports {
  public:
    void Add(LiveCheckResult result) {
        const std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
        added_.notify_all();
    }
    bool WaitFor(std::uint64_t generation) {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, std::chrono::seconds(30), [&] {
            return !results_.empty() && results_.back().generation == generation;
        });
    }
    std::vector<LiveCheckResult> Taken() {
        const std::lock_guard lock(mutex_);
        return results_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<LiveCheckResult> results_;
};

std::vector<std::string> Unknown(int number) {
    return {"; check " + std::to_string(number), "X" + std::to_string(number) + "=1"};
}

TEST(LiveCheck, ReportsTheNewestTextOnly) {
    Reports reports;
    std::uint64_t last = 0;
    {
        LiveCheck check([&](LiveCheckResult result) { reports.Add(std::move(result)); });
        // Many requests in a row, as many edits would make: each one replaces the one waiting.
        std::vector<std::uint64_t> generations;
        for (int i = 0; i < 200; ++i) generations.push_back(check.Request(Unknown(i)));
        last = generations.back();
        ASSERT_TRUE(reports.WaitFor(last));
        EXPECT_EQ(check.Latest(), last);
        // Each report is the check of its own request's text.
        for (const LiveCheckResult& result : reports.Taken()) {
            const auto at = std::find(generations.begin(), generations.end(), result.generation);
            ASSERT_NE(at, generations.end());
            const int i = static_cast<int>(at - generations.begin());
            const std::vector<LiveCheckLine> expected = {
                {"UNRECOGNIZED LINE (#2) \"X" + std::to_string(i) + "=1\"", 2},
                {"No input files to process...", 0}};
            EXPECT_EQ(result.lines, expected);
        }
        // After Outdate, the next request is reported in its turn. (The outdated one may still
        // be reported when it had ended before: the receiver compares with Latest().)
        check.Request(Unknown(1000));
        const std::uint64_t outdated = check.Outdate();
        const std::uint64_t next = check.Request({"EXE=x", "INPUT=", "OUTPUT=y"});
        EXPECT_EQ(next, outdated + 1);
        ASSERT_TRUE(reports.WaitFor(next));
        EXPECT_EQ(reports.Taken().back().lines,
                  (std::vector<LiveCheckLine>{{"ERROR: Can not find file: ", 2}}));
        // Destroyed with a request waiting: it returns.
        check.Request(Unknown(2000));
    }
}

TEST(LiveCheck, NeverAsksNorWrites) {
    test::TempDir dir;
    const std::string setup = dir.Write("old.setup", "old");
    const std::string input = dir.Write("a.txt", "a");
    Reports reports;
    LiveCheck check([&](LiveCheckResult result) { reports.Add(std::move(result)); });
    const std::uint64_t generation = check.Request(
        {"EXE=" + setup, "INPUT=" + input, "OUTPUT=a", "INPUT=" + dir / "none", "OUTPUT=b"});
    ASSERT_TRUE(reports.WaitFor(generation));
    const std::vector<LiveCheckLine> expected = {{"ERROR: Can not find file: " + dir / "none", 4}};
    EXPECT_EQ(reports.Taken().back().lines, expected);
    EXPECT_EQ(dir.Read("old.setup"), "old");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "old.setup"}));
}

}  // namespace
}  // namespace pondrel
