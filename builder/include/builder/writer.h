// writer.h: the setup file writer, and one whole build (check, then write).
//
// Layout of a setup file (integers signed 32-bit little-endian, '|' is the byte 0x7C):
//   installer    the setup header file, byte for byte; H is its size
//   question     the question's bytes (none when the script has no QUESTION line), then '|'
//   entries      per written entry: output name '|' run flag ('0' none, '1' now, '2' at end),
//                the five shortcut names each followed by '|', the replace rule ("0", or "1" and
//                the HAS prompt) '|', the block length L, then the L bytes of the block
//   trailer      '|' and H
// No count of entries is stored; the trailer tells a reader where the data begins.
//
// The setup file is written under a temporary name in its folder and renamed over the target
// only when complete: a failed build leaves an older setup file as it was and no temporary
// behind. New setup files are programs (0777 less the umask). Inputs and blocks are streamed,
// never held in memory whole.
#pragma once

#include <functional>
#include <memory>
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
