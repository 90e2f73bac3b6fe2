// expect.h: checks of the end-to-end tests on how a run of pondrelc ended.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"

namespace pondrel::e2e {

// A failure: the status, and exactly one line on stderr that starts with the program's name and
// holds every one of `parts`.
inline void ExpectOneFailureLine(const RunResult& r, int status,
                                 const std::vector<std::string>& parts) {
    EXPECT_EQ(r.status, status) << "stderr: " << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n') << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("pondrelc: ", 0), 0u) << r.err;
    for (const auto& part : parts)
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in: " << r.err;
}

// As ExpectOneFailureLine, with nothing on stdout.
inline void ExpectFailure(const RunResult& r, int status, const std::vector<std::string>& parts) {
    EXPECT_EQ(r.out, "");
    ExpectOneFailureLine(r, status, parts);
}

}  // namespace pondrel::e2e
