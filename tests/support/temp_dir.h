// temp_dir.h: a fresh, private folder for a test; the one temporary-folder helper of every test.
//
// TempDir makes a folder of a new name below the temporary folder (TMPDIR, else the system's) and
// removes it, with everything in it, when the object goes: read-only files and folders a test made
// included, and without following a link out of the folder. It writes, reads and lists files by
// name. The name is the prefix, '-' and 16 random hex digits; a name that is taken (by a file, a
// folder or a link) is passed over, never reused, and the folder is its owner's alone. Portable
// C++ (no mkdtemp, which Windows lacks). Header-only; used by every test.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace pondrel::test {

namespace fs = std::filesystem;

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "pondrel-test") {
        const fs::path parent = fs::temp_directory_path();
        // random_device is not random on every platform's library: the clock and the object's
        // address keep two processes apart even then, and a taken name only costs another try.
        std::random_device device;
        std::mt19937_64 random(((std::uint64_t{device()} << 32) ^ device()) ^
                               static_cast<std::uint64_t>(
                                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
                               reinterpret_cast<std::uintptr_t>(this));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate = parent / (prefix + "-" + Hex(random()));
            if (Create(candidate)) {
                path_ = candidate.string();
                return;
            }
        }
        throw std::runtime_error("no free temporary folder name below " + parent.string());
    }
    ~TempDir() {
        // Read-only entries made by a test must not stop the clean-up; links are not followed, so
        // nothing outside the folder changes its mode.
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::recursive_directory_iterator end;
        for (fs::recursive_directory_iterator it(path_, ec); !ec && it != end; it.increment(ec)) {
            std::error_code ignored;
            if (!it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }
    // The path of `name` inside the folder, as Path(name).
    std::string operator/(const std::string& name) const { return Path(name); }
    // The folder with a trailing "/", as the program folder is given.
    std::string Folder() const { return path_ + "/"; }

    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = Path(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path);
        return path;
    }

    // The whole contents of a file; empty when it cannot be read (a folder, say).
    std::string Read(const std::string& name) const {
        std::error_code ec;
        if (!fs::is_regular_file(Path(name), ec)) return "";
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool Exists(const std::string& name) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(Path(name), ec));
    }

    void MakeFolder(const std::string& name) const { fs::create_directories(Path(name)); }

    // The names in the folder, sorted.
    std::vector<std::string> List() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(path_))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    static std::string Hex(std::uint64_t value) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text(16, '0');
        for (char& c : text) {
            c = kDigits[value & 15];
            value >>= 4;
        }
        return text;
    }

    // Makes `folder` for the owner alone: true when this call made it, false when the name is
    // taken (by a file, a folder or a link to one); throws on any other failure.
    static bool Create(const fs::path& folder) {
        std::error_code ec;
        if (fs::create_directory(folder, ec)) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
            return true;
        }
        if (!ec || ec == std::errc::file_exists) return false;
        throw std::system_error(ec, "cannot make " + folder.string());
    }

    std::string path_;
};

}  // namespace pondrel::test
