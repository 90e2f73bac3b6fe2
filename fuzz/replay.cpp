// replay: a main() for a fuzz target outside libFuzzer. It runs every file named on the command
// line, and every regular file below a folder named there, through LLVMFuzzerTestOneInput, once
// each and in the order of their paths, so that an ordinary build (and the sanitizer build) checks
// every checked-in corpus file against the target's promises.
//
// Each input is handed over in a buffer of exactly its size, so that the sanitizers see a read
// past its end. A finding aborts inside the target; the last "replay:" line names the input. No
// input at all, or a file that cannot be read, fails the run (exit status 1): an empty or missing
// corpus must not pass for a clean one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool Collect(const fs::path& path, std::vector<fs::path>& files) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        fs::recursive_directory_iterator it(path, ec), end;
        for (; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
    } else if (fs::is_regular_file(path, ec)) {
        files.push_back(path);
    } else {
        std::fprintf(stderr, "replay: %s: no such file or folder\n", path.string().c_str());
        return false;
    }
    if (ec) {
        std::fprintf(stderr, "replay: %s: %s\n", path.string().c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// The whole file in a buffer of its exact size; false when it cannot be read.
bool ReadWhole(const fs::path& path, std::unique_ptr<std::uint8_t[]>& bytes, std::size_t& size) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(path, ec);
    if (!in || ec) return false;
    size = static_cast<std::size_t>(length);
    bytes = std::make_unique<std::uint8_t[]>(size);
    in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size && in.peek() == EOF;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i)
        if (!Collect(argv[i], files)) return 1;
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input to run\n");
        return 1;
    }
    std::sort(files.begin(), files.end());

    for (const fs::path& file : files) {
        std::printf("replay: %s\n", file.string().c_str());
        std::fflush(stdout);
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
        if (!ReadWhole(file, bytes, size)) {
            std::fprintf(stderr, "replay: %s: cannot be read\n", file.string().c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.get(), size);
    }
    std::printf("replay: %zu inputs, no finding\n", files.size());
    return 0;
}
