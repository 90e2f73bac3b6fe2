// big_file_bench: one big source coded as one block on 1, 2, 4, 8 and all threads (TCompress::
// Threads), in memory streams. Every block is checked against the one-thread block byte for byte;
// times are printed with their ratio to one thread.
//
//   big_file_bench [--mb N] [--kind text|binary|both] [--threads 1,2,4,8,15] [--file PATH]...
//   big_file_bench [--mb N] --kind text|binary --write PATH
//
// --mb sets the size of the generated sources (default 256); --file adds a row for a real file
// (read whole into memory). Generated data never touches the disk, except with --write, which
// only writes the generated source of one kind to PATH (an input for a build's memory figure).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compress/compress.h"
#include "compress/stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pondrel::MemoryStream;

// Words from a seeded vocabulary whose ranks follow a power law, with punctuation and lines.
Bytes TextLike(std::size_t size) {
    std::mt19937 rng(1234);
    std::vector<std::string> vocabulary;
    std::uniform_int_distribution<int> length(1, 11), letter('a', 'z'), percent(0, 99);
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int n = length(rng); n > 0; --n) w.push_back(static_cast<char>(letter(rng)));
        vocabulary.push_back(w);
    }
    std::geometric_distribution<int> rank(0.004);
    Bytes out;
    out.reserve(size + 64);
    std::size_t line = 0;
    while (out.size() < size) {
        const std::string& w = vocabulary[static_cast<std::size_t>(rank(rng)) % vocabulary.size()];
        out.insert(out.end(), w.begin(), w.end());
        line += w.size() + 1;
        const int p = percent(rng);
        if (p < 6) out.push_back(',');
        if (p < 9 && p >= 6) out.push_back('.');
        if (line > 70) {
            out.push_back('\n');
            line = 0;
        } else {
            out.push_back(' ');
        }
    }
    out.resize(size);
    return out;
}

// Records as a program's data and code might hold them: counters, small integers, a skewed set
// of opcodes, addresses that repeat, padding.
Bytes BinaryLike(std::size_t size) {
    std::mt19937 rng(99);
    std::geometric_distribution<int> op(0.15);
    std::uniform_int_distribution<int> small(0, 15), pad(0, 3);
    std::vector<std::uint32_t> addresses(512);
    for (auto& a : addresses) a = 0x400000u + static_cast<std::uint32_t>(rng() % 0x100000);
    Bytes out;
    out.reserve(size + 64);
    for (std::uint32_t i = 0; out.size() < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(0x40 + op(rng) % 64));
        out.push_back(static_cast<std::uint8_t>(small(rng)));
        const std::uint32_t a = addresses[static_cast<std::size_t>(op(rng)) % addresses.size()];
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(a >> (8 * b)));
        if (i % 16 == 0)
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
        out.insert(out.end(), static_cast<std::size_t>(pad(rng)), 0);
    }
    out.resize(size);
    return out;
}

Bytes Compress(const Bytes& source, unsigned threads, double& seconds) {
    MemoryStream in(source), out;
    pondrel::TCompress c;
    c.YieldTimeSlice = false;
    c.Threads = threads;
    const auto t0 = std::chrono::steady_clock::now();
    c.CompressStream(out, in, pondrel::kMethodLH5);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out.Bytes();
}

bool Row(const char* name, const Bytes& source, const std::vector<unsigned>& threads) {
    std::printf("%-10s %6.0f MB", name, static_cast<double>(source.size()) / 1e6);
    std::fflush(stdout);
    double one = 0;
    const Bytes reference = Compress(source, 1, one);
    std::printf("  j1 %6.2f s (%5.1f MB/s, %.3f of the size)", one,
                static_cast<double>(source.size()) / 1e6 / one,
                static_cast<double>(reference.size()) / static_cast<double>(source.size()));
    std::fflush(stdout);
    bool same = true;
    for (unsigned n : threads) {
        if (n == 1) continue;
        double t = 0;
        const Bytes block = Compress(source, n, t);
        const bool equal = block == reference;
        same = same && equal;
        std::printf("  j%u %6.2f s %5.2fx%s", n, t, one / t, equal ? "" : " DIFFERENT BYTES");
        std::fflush(stdout);
    }
    std::printf("\n");
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = 256;
    std::string kind = "both";
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> threads = {1, 2, 4, 8, all};
    std::vector<std::string> files;
    std::string write;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--mb" && v) {
            mb = std::strtoul(v, nullptr, 10);
            ++i;
        } else if (a == "--kind" && v) {
            kind = v;
            ++i;
        } else if (a == "--threads" && v) {
            threads.clear();
            for (const char* p = v; *p;) {
                char* end = nullptr;
                threads.push_back(static_cast<unsigned>(std::strtoul(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p) break;
            }
            ++i;
        } else if (a == "--file" && v) {
            files.push_back(v);
            ++i;
        } else if (a == "--write" && v) {
            write = v;
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: big_file_bench [--mb N] [--kind text|binary|both] "
                         "[--threads 1,2,4,8] [--file PATH]...\n"
                         "       big_file_bench [--mb N] --kind text|binary --write PATH\n");
            return 2;
        }
    }
    if (!write.empty()) {
        if (kind != "text" && kind != "binary") {
            std::fprintf(stderr, "big_file_bench: --write takes --kind text or binary\n");
            return 2;
        }
        const Bytes data = kind == "text" ? TextLike(mb << 20) : BinaryLike(mb << 20);
        std::ofstream out(write, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "big_file_bench: cannot write %s\n", write.c_str());
            return 1;
        }
        return 0;
    }
    std::printf("one block per source, in memory; %u hardware threads\n", all);
    bool same = true;
    if (kind == "text" || kind == "both") same = Row("text", TextLike(mb << 20), threads) && same;
    if (kind == "binary" || kind == "both")
        same = Row("binary", BinaryLike(mb << 20), threads) && same;
    for (const std::string& path : files) {
        std::ifstream in(path, std::ios::binary);
        const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t slash = path.find_last_of('/');
        same =
            Row(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), data, threads) && same;
    }
    if (!same) std::printf("FAILED: a parallel block differs from the one-thread block\n");
    return same ? 0 : 1;
}
