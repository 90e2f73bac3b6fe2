// inputs.h: generated inputs of the end-to-end tests, and the block the library writes for one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

#include "compress/compress.h"
#include "compress/stream.h"
#include "process.h"

namespace pondrel::e2e {

inline Bytes Random(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Lines of words drawn from a small vocabulary: compresses well, but not trivially.
inline Bytes Text(std::size_t n, std::uint32_t seed) {
    static constexpr const char* kWords[] = {
        "setup",  "file",    "block", "entry",   "output", "input",  "shortcut", "desktop",
        "folder", "replace", "never", "install", "the",    "a",      "of",       "program",
        "run",    "now",     "end",   "size",    "check",  "header", "stream",   "Pondrel"};
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        s += kWords[gen() % std::size(kWords)];
        s += gen() % 9 == 0 ? '\n' : ' ';
    }
    s.resize(n);
    return {s.begin(), s.end()};
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The block the library writes for `input`: what pondrelc compress and a setup file hold.
inline Bytes LibraryBlock(const Bytes& input) {
    MemoryStream source(input);
    MemoryStream dest;
    TCompress compressor;
    compressor.CompressStream(dest, source, kMethodLH5);
    return dest.Bytes();
}

}  // namespace pondrel::e2e
