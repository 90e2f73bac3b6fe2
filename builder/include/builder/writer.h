// writer.h: the setup file writer, and one whole build (check, then write).
//
// The layout of a setup file is described in builder/setup_format.h.
//
// The setup file is written under a temporary name in its folder and renamed over the target
// only when complete: a failed build leaves an older setup file as it was and no temporary
// behind. New setup files are programs (0777 less the umask). Inputs and blocks are streamed,
// never held in memory whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "builder/script.h"
#include "compress/stream.h"

namespace pondrel {

enum class WriteOutcome {
    Written,  // the log ends with "Done"
    Unable    // "Unable to create setup file", the log turned red
};

struct WriteHooks {
    // For tests: wraps the stream through which the setup file is written.
    std::function<std::unique_ptr<Stream>(Stream& setup_file)> wrap_output;
    // For tests: the memory per worker thread for blocks waiting to be written, instead of 4 MiB
    // (0: every block goes to the spill file).
    std::optional<std::int64_t> block_memory_per_worker;
};

// Writes the setup file of an accepted project. Unexpected failures (the header or an input that
// cannot be read, a failed write) pass on as exceptions after the temporary file is removed.
WriteOutcome WriteSetupFile(SetupProject& Project, BuildFrontEnd& ui, const WriteHooks& hooks = {});

// The question a setup file carries: none without a QUESTION line; an empty one stands for the
// setup file's name, lower-cased.
std::string EffectiveQuestion(const SetupProject& Project);

enum class BuildOutcome { Refused, Stopped, Unable, Written };

// "Create Setup File": CheckScript, then WriteSetupFile when the script is accepted.
BuildOutcome RunBuild(BuildFrontEnd& ui, const WriteHooks& hooks = {});

}  // namespace pondrel
