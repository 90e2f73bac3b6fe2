// CompressLH5: one run of the LH5 method, the match finder feeding the block coder.

#include "lh5_match.h"

#include <cstring>
#include <memory>

#include "comp_state.h"

namespace pondrel {

namespace {

struct CoderSink {
    TCompThreadSafety& state;
    void operator()(std::uint16_t symbol, std::uint16_t distance) {
        EmitToken(state, symbol, distance);
    }
};

// Releases the run's tables however the run ends.
struct TablesRelease {
    TCompThreadSafety& state;
    ~TablesRelease() {
        state.Match.reset();
        state.Coder.reset();
    }
};

}  // namespace

void CompressLH5(TCompThreadSafety& State) {
    if (State.Threads > 1 && State.BytesLeft >= State.Plan.Threshold)
        CompressLH5Parallel(State, State.Threads);
    else
        CompressLH5Sequential(State);
}

void CompressLH5Sequential(TCompThreadSafety& State) {
    TablesRelease release{State};
    State.Match.reset(new MatchTables);  // contents are written before they are read
    State.Coder.reset(new CoderTables);
    std::memset(State.Match->Window, 0, sizeof State.Match->Window);
    ResetCoder(State);
    CoderSink sink{State};
    MatchFinder<CoderSink> finder(State, *State.Match, sink);
    if (finder.Run()) FinishBlocks(State);
}

}  // namespace pondrel
