#include "comp_state.h"
namespace pondrel {
void CompressLH5(TCompThreadSafety&) {
    throw EUnableToCompress();
}
}  // namespace pondrel
