// temp_dir.h: a fresh, private folder for a test.
//
// MakeTempFolder makes a new folder, PREFIX-XXXXXX, below the temporary folder, only for this
// user on POSIX systems (mkdtemp). TempDir makes one and removes it, with everything in it, when
// the object goes (read-only entries a test made included). It writes, reads and lists files by
// name. Header-only; used by the builder, the app and the end-to-end tests.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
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

inline fs::path MakeTempFolder(const std::string& prefix) {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only when create_directory makes it.
    std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "%06llx",
                      static_cast<unsigned long long>(random() & 0xFFFFFF));
        const fs::path folder = fs::temp_directory_path() / (prefix + "-" + suffix);
        if (fs::create_directory(folder)) return folder;
    }
    throw std::runtime_error("cannot make a temporary folder");
#else
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
#endif
}

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "pondrel-test")
        : path_(MakeTempFolder(prefix).string()) {}
    ~TempDir() {
        std::error_code ec;
        // Read-only entries made by a test must not stop the clean-up.
        for (const auto& item : fs::recursive_directory_iterator(path_, ec))
            fs::permissions(item.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }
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
    std::string path_;
};

}  // namespace pondrel::test
