// lzh_wrap: puts one block written by pondrelc compress into a one-member .lzh archive, so that
// LHA tools can extract it (the peer benchmark times them on our own LH5 data).
//
//   lzh_wrap [--level 0|2] ORIGINAL BLOCK OUT.lzh [NAME]
//
// ORIGINAL is the file the block was made from (its CRC-16 goes into the member header); a coded
// block becomes an -lh5- member, a stored block an -lh0- member. NAME defaults to ORIGINAL's file
// name. Exit status: 0 written, 1 failed, 2 bad command line.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "compress/stream.h"
#include "tests/interop/lzh_writer.h"

namespace {

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    pondrel::FileStream in(path, pondrel::FileStream::Mode::OpenRead);
    const std::int64_t size = in.Size();
    if (size < 0 || size > 0xFFFFFFFFll)
        throw std::runtime_error(path + ": " + std::to_string(size) +
                                 " bytes does not fit an .lzh member");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t n = in.Read(bytes.data() + done, bytes.size() - done);
        if (n == 0)
            throw std::runtime_error(path + ": ended after " + std::to_string(done) + " of " +
                                     std::to_string(size) + " bytes");
        done += n;
    }
    return bytes;
}

int Usage() {
    std::cerr << "usage: lzh_wrap [--level 0|2] ORIGINAL BLOCK OUT.lzh [NAME]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int level = 2;
    if (args.size() >= 2 && args[0] == "--level") {
        if (args[1] == "0") {
            level = 0;
        } else if (args[1] == "2") {
            level = 2;
        } else {
            return Usage();
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 3 || args.size() > 4) return Usage();
    try {
        const std::vector<std::uint8_t> original = ReadAll(args[0]);
        const std::vector<std::uint8_t> block = ReadAll(args[1]);
        const std::string name =
            args.size() == 4 ? args[3] : std::filesystem::path(args[0]).filename().string();
        const std::vector<std::uint8_t> archive =
            pondrel::lzh::ArchiveFromBlock(original, block, name, level);
        pondrel::FileStream out(args[2], pondrel::FileStream::Mode::Create);
        out.Write(archive.data(), archive.size());
        out.Close();
    } catch (const std::exception& e) {
        std::cerr << "lzh_wrap: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
