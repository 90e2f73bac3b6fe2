// compress_bench: throughput of the LH5 encoder (CompressStream) and decoder (ExpandBlock) on
// generated inputs of a few MB, in memory streams. Bytes/s always count the original bytes.
//
//   text       words from a seeded vocabulary, with punctuation and line breaks
//   binary     fixed-size records: counters, small integers, a skewed set of opcodes, padding
//   random     seeded random bytes (the encoder gives up near the end and stores them)
//   random_sig random bytes behind the block signature, which forces them to be coded
//
// Files named on the command line (after the benchmark flags) add one decoder row each,
// BM_ExpandFile/NAME: the file is compressed once, then decoded in memory (the memory form of
// ExpandBlock, as the installer reads a block it holds whole) and compared with the original.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/expand.h"
#include "compress/stream.h"

namespace pondrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kInputSize = 4 << 20;

enum class Kind { kText, kBinary, kRandom, kRandomSignature };

Bytes TextLike(std::size_t size) {
    std::mt19937 rng(1234);
    std::vector<std::string> vocabulary;
    std::uniform_int_distribution<int> length(1, 11);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int n = length(rng); n > 0; --n) w.push_back(static_cast<char>(letter(rng)));
        vocabulary.push_back(w);
    }
    // Word ranks roughly follow a power law: a few words make up most of the text.
    std::geometric_distribution<int> rank(0.004);
    std::uniform_int_distribution<int> percent(0, 99);
    Bytes out;
    out.reserve(size + 64);
    std::size_t line = 0;
    bool capital = true;
    while (out.size() < size) {
        std::string w = vocabulary[static_cast<std::size_t>(rank(rng)) % vocabulary.size()];
        if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        capital = false;
        out.insert(out.end(), w.begin(), w.end());
        line += w.size();
        const int p = percent(rng);
        if (p < 8) {
            out.push_back('.');
            capital = true;
        } else if (p < 14) {
            out.push_back(',');
        } else if (p < 15) {
            out.push_back(';');
        }
        if (line > 72) {
            out.push_back('\n');
            line = 0;
        } else {
            out.push_back(' ');
            ++line;
        }
    }
    out.resize(size);
    return out;
}

Bytes BinaryLike(std::size_t size) {
    std::mt19937 rng(5678);
    const std::uint8_t opcodes[] = {0x48, 0x89, 0x8B, 0xE8, 0xC3, 0x0F, 0x85, 0x74,
                                    0x31, 0xFF, 0x83, 0x50, 0x58, 0x90, 0xCC, 0x66};
    std::geometric_distribution<int> op(0.3);
    std::geometric_distribution<int> small(0.2);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out;
    out.reserve(size + 32);
    for (std::uint32_t id = 0; out.size() < size; ++id) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(id >> (8 * k)));
        for (int k = 0; k < 6; ++k) {
            const int v = small(rng);
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(0);
        }
        for (int k = 0; k < 8; ++k) out.push_back(opcodes[static_cast<std::size_t>(op(rng)) % 16]);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(byte(rng)));
        out.insert(out.end(), 4, 0);
    }
    out.resize(size);
    return out;
}

Bytes RandomBytes(std::size_t size) {
    std::mt19937_64 rng(91011);
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(rng() >> 56);
    return out;
}

Bytes MakeInput(Kind kind) {
    switch (kind) {
        case Kind::kText:
            return TextLike(kInputSize);
        case Kind::kBinary:
            return BinaryLike(kInputSize);
        case Kind::kRandom:
            return RandomBytes(kInputSize);
        case Kind::kRandomSignature: {
            Bytes b = RandomBytes(kInputSize);
            for (int i = 0; i < 5; ++i) b[static_cast<std::size_t>(i)] = kBlockSignature[i];
            return b;
        }
    }
    return {};
}

Bytes Compress(const Bytes& input) {
    MemoryStream source(input);
    MemoryStream dest;
    TCompress compress;
    compress.CompressStream(dest, source, kMethodLH5);
    return dest.Bytes();
}

void SetRatio(benchmark::State& state, const Bytes& input, const Bytes& block) {
    state.counters["ratio"] = static_cast<double>(block.size()) / static_cast<double>(input.size());
    state.SetLabel(block.size() >= static_cast<std::size_t>(kBlockHeaderSize) &&
                           std::equal(block.begin(), block.begin() + 5, kBlockSignature)
                       ? "coded"
                       : "stored");
}

void BM_Compress(benchmark::State& state, Kind kind) {
    const Bytes input = MakeInput(kind);
    MemoryStream source(input);
    MemoryStream dest;
    dest.Bytes().reserve(input.size() + 4096);
    TCompress compress;
    try {
        for (auto _ : state) {
            source.Seek(0);
            dest.Bytes().clear();
            dest.Seek(0);
            compress.CompressStream(dest, source, kMethodLH5);
            benchmark::DoNotOptimize(dest.Bytes().data());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
    SetRatio(state, input, dest.Bytes());
}

void BM_Expand(benchmark::State& state, Kind kind) {
    const Bytes input = MakeInput(kind);
    const Bytes block = Compress(input);
    MemoryStream source(block);
    MemoryStream dest;
    dest.Bytes().reserve(input.size());
    try {
        for (auto _ : state) {
            source.Seek(0);
            dest.Bytes().clear();
            dest.Seek(0);
            ExpandBlock(dest, source, static_cast<std::int64_t>(block.size()));
            benchmark::DoNotOptimize(dest.Bytes().data());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (dest.Bytes() != input) {
        state.SkipWithError("the decoder did not give the input back");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
    SetRatio(state, input, block);
}

// The encoder takes about half a second per input: give it a few iterations.
BENCHMARK_CAPTURE(BM_Compress, text, Kind::kText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Compress, binary, Kind::kBinary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Compress, random, Kind::kRandom)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Compress, random_sig, Kind::kRandomSignature)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Expand, text, Kind::kText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, binary, Kind::kBinary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, random, Kind::kRandom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, random_sig, Kind::kRandomSignature)->Unit(benchmark::kMillisecond);

// One file for BM_ExpandFile: read and compressed on first use, so that a filter that leaves the
// row out costs nothing.
struct FileInput {
    std::string path;
    Bytes original;
    Bytes block;
    std::string error;

    bool Load() {
        if (!original.empty() || !error.empty()) return error.empty();
        std::ifstream in(path, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) error = "cannot read " + path;
        if (original.empty() && error.empty()) error = "empty file " + path;
        if (error.empty()) block = Compress(original);
        return error.empty();
    }
};

void BM_ExpandFile(benchmark::State& state, FileInput* file) {
    if (!file->Load()) {
        state.SkipWithError(file->error.c_str());
        return;
    }
    Bytes out;
    try {
        for (auto _ : state) {
            out = ExpandBlock(file->block.data(), file->block.size(), file->original.size());
            benchmark::DoNotOptimize(out.data());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (out != file->original) {
        state.SkipWithError("the decoder did not give the file back");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file->original.size()));
    SetRatio(state, file->original, file->block);
}

}  // namespace
}  // namespace pondrel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // What is left after the benchmark flags: files for BM_ExpandFile.
    std::vector<std::unique_ptr<pondrel::FileInput>> files;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::cerr << "compress_bench: unknown option " << argv[i] << "\n";
            return 2;
        }
        files.push_back(std::make_unique<pondrel::FileInput>());
        files.back()->path = argv[i];
        const std::string name =
            "BM_ExpandFile/" + std::filesystem::path(argv[i]).filename().string();
        benchmark::RegisterBenchmark(name.c_str(), pondrel::BM_ExpandFile, files.back().get())
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
