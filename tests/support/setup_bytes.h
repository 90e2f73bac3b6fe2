// setup_bytes.h: setup files taken apart by their bytes, for tests that need older or damaged
// forms of a file the builder wrote.
//
// WithoutDigestTable cuts the digest table (and any padding before it is left alone: only the
// table and its footer go) out of an unsigned setup file and points the trailer at the new data
// start, giving the file a builder without digest tables would have written. A file without a
// table comes back as it was. Header-only; the layout is docs/setup-file-format.md's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace pondrel::test {

inline std::size_t LoadU32(const std::vector<std::uint8_t>& b, std::size_t at) {
    if (at + 4 > b.size()) throw std::out_of_range("setup bytes: a field past the end");
    return static_cast<std::size_t>(b[at]) | static_cast<std::size_t>(b[at + 1]) << 8 |
           static_cast<std::size_t>(b[at + 2]) << 16 | static_cast<std::size_t>(b[at + 3]) << 24;
}

// The data start the trailer of an unsigned setup file names.
inline std::size_t DataStart(const std::vector<std::uint8_t>& setup) {
    if (setup.size() < 5 || setup[setup.size() - 5] != '|')
        throw std::invalid_argument("setup bytes: no trailer");
    return LoadU32(setup, setup.size() - 4);
}

inline std::vector<std::uint8_t> WithoutDigestTable(std::vector<std::uint8_t> setup) {
    constexpr std::string_view kMagic = "PondSHA2";
    const std::size_t data_start = DataStart(setup);
    if (data_start < 16) return setup;
    const std::size_t footer = data_start - 16;
    if (std::string_view(reinterpret_cast<const char*>(setup.data() + footer), kMagic.size()) !=
        kMagic)
        return setup;
    const std::size_t table = footer - LoadU32(setup, footer + 12);
    setup.erase(setup.begin() + static_cast<std::ptrdiff_t>(table),
                setup.begin() + static_cast<std::ptrdiff_t>(data_start));
    for (int i = 0; i < 4; ++i)
        setup[setup.size() - 4 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(table >> (8 * i));
    return setup;
}

}  // namespace pondrel::test
