#include "expand.h"
namespace pondrel {
BlockInfo InspectBlock(const std::uint8_t*, std::size_t, std::int64_t) {
    throw EBadBlock("not yet", 0);
}
BlockInfo ExpandBlock(Stream&, Stream&, std::int64_t, const ExpandProgress&) {
    throw EBadBlock("not yet", 0);
}
std::vector<std::uint8_t> ExpandBlock(const std::uint8_t*, std::size_t, std::size_t) {
    throw EBadBlock("not yet", 0);
}
}  // namespace pondrel
