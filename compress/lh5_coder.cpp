#include "comp_state.h"
namespace pondrel {
void ResetCoder(TCompThreadSafety&) {}
void EmitToken(TCompThreadSafety&, std::uint16_t, std::uint16_t) {}
void FinishBlocks(TCompThreadSafety&) {}
}  // namespace pondrel
