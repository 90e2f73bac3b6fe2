// data_folder.cpp: the choice of the data folder, and its first filling with the sample project.
//
// The choice only looks at the file system (is the program's folder writable, does an installed
// stub folder lie beside it). The filling works in a fresh folder of its own beside the target
// (mkdtemp: private, and never a folder someone else made), copies the sample into it, and
// renames it to the target; on any failure the fresh folder is removed again, so a later start
// tries afresh instead of finding half a sample.

#include "app/data_folder.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include "app/ini_file.h"
#include "builder/program_file.h"
#include "builder/script.h"

namespace pondrel {

namespace fs = std::filesystem;

namespace {

#ifndef PONDREL_SAMPLE_FOLDER
#error "PONDREL_SAMPLE_FOLDER (the sample folder, relative to the program folder) is not set"
#endif

// A sample project file larger than this is not ours: refused rather than read.
constexpr std::uintmax_t kMaxSampleProject = std::uintmax_t{1} << 20;

fs::path AbsoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return {};
    fs::path path(value);
    return path.is_absolute() ? path : fs::path();
}

bool WritableFolder(const std::string& folder) {
#ifdef _WIN32
    return ::_access(folder.c_str(), 2) == 0;
#else
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

bool InstalledTree(const std::string& program_folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(InstalledStubFolder(program_folder)) / kHeaderFileName, ec);
}

bool RelativeScriptPath(std::string_view value) {
    if (value.empty()) return false;
    if (value.front() == '/' || value.front() == '\\' || value.front() == '~') return false;
    return value.find(':') == std::string_view::npos;
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

[[noreturn]] void Fail(const fs::path& folder, const std::string& what) {
    throw DataFolderError(folder.string() + ": " + what);
}

std::string ReadSmallFile(const fs::path& path, const fs::path& target) {
    const std::uintmax_t size = fs::file_size(path);
    if (size > kMaxSampleProject)
        Fail(target, "the sample file " + path.string() + " is too large");
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) Fail(target, "cannot read the sample file " + path.string());
    return text;
}

void WriteNewFile(const fs::path& path, const std::string& bytes, const fs::path& target) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) Fail(target, "cannot write " + path.string());
}

// A fresh, private folder beside the target, removed on destruction unless it was renamed.
class FreshFolder {
  public:
    explicit FreshFolder(const fs::path& target) {
        const fs::path pattern =
            target.parent_path() / ("." + target.filename().string() + "-XXXXXX");
#ifdef _WIN32
        for (unsigned n = 0; path_.empty(); ++n) {
            fs::path candidate = pattern;
            candidate.replace_filename(pattern.filename().string() + std::to_string(n));
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) path_ = candidate;
            if (ec || n > 1000) Fail(target, "cannot make a folder beside it");
        }
#else
        std::string name = pattern.string();
        if (::mkdtemp(name.data()) == nullptr) Fail(target, "cannot make a folder beside it");
        path_ = name;
#endif
    }
    ~FreshFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    FreshFolder(const FreshFolder&) = delete;
    FreshFolder& operator=(const FreshFolder&) = delete;

    const fs::path& Path() const {
        return path_;
    }
    void Release() {
        path_.clear();
    }

  private:
    fs::path path_;
};

// Makes the missing folders of `folder`, each private to the user, as the base folders of the
// XDG layout are to be made.
void MakeParents(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it, ec) && ec)
            Fail(*it, "cannot make the folder: " + ec.message());
        fs::permissions(*it, fs::perms::owner_all, ec);
    }
}

void CopySample(const fs::path& sample, const fs::path& into, const fs::path& target) {
    for (auto it = fs::recursive_directory_iterator(sample);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(sample);
        const fs::path to = into / relative;
        if (it->is_directory()) {
            fs::create_directory(to);
        } else if (it->is_regular_file()) {
            if (LowerAscii(it->path().extension().string()) == ".prj") {
                const std::string placed = PlaceProject(ReadSmallFile(it->path(), target),
                                                        target / relative.parent_path());
                WriteNewFile(to, placed, target);
            } else {
                fs::copy_file(it->path(), to);
            }
        }
    }
}

}  // namespace

UserFolders UserFolders::FromEnvironment() {
    return {AbsoluteFromEnvironment("XDG_DATA_HOME"), AbsoluteFromEnvironment("HOME")};
}

std::string DataFolder::IniFile(const std::string& program_file) const {
    return folder + fs::path(IniFileNameFor(program_file)).filename().string();
}

DataFolder ChooseDataFolder(const std::string& program_folder, const UserFolders& user) {
    const std::string beside = WithSlash(program_folder);
    if (WritableFolder(beside) && !InstalledTree(beside)) return {beside, true};
    fs::path base = user.data_home;
    if (base.empty() && !user.home.empty()) base = user.home / ".local" / "share";
    if (base.empty()) return {beside, true};
    return {WithSlash((base / "pondrel").string()), false};
}

fs::path SampleFolder(const std::string& program_folder) {
    return (fs::path(program_folder) / PONDREL_SAMPLE_FOLDER).lexically_normal();
}

bool PrepareDataFolder(const DataFolder& data, const fs::path& sample) {
    if (data.portable) return false;
    const fs::path target = fs::path(data.folder).parent_path();  // without the final "/"
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::is_directory(status)) return false;
    if (fs::exists(status)) Fail(target, "is not a folder");
    if (ec && ec != std::errc::no_such_file_or_directory) Fail(target, ec.message());

    MakeParents(target.parent_path());
    FreshFolder fresh(target);
    try {
        if (fs::is_directory(sample, ec)) CopySample(sample, fresh.Path(), target);
    } catch (const fs::filesystem_error& e) {
        Fail(target, std::string("cannot copy the sample project: ") + e.what());
    }
    fs::rename(fresh.Path(), target, ec);
    if (ec) {
        // Made meanwhile by someone else: theirs stays.
        if (fs::is_directory(target)) return false;
        Fail(target, "cannot make the folder: " + ec.message());
    }
    fresh.Release();
    return true;
}

std::string PlaceProject(std::string_view text, const fs::path& folder) {
    std::string out;
    for (const std::string& line : SplitScriptLines(text)) {
        const std::size_t eq = line.find('=');
        const std::string_view key = TrimControls(std::string_view(line).substr(0, eq));
        const char first = key.empty() ? '\0' : LowerAscii(key.substr(0, 1)).front();
        const std::string_view value = eq == std::string::npos
                                           ? std::string_view()
                                           : TrimControls(std::string_view(line).substr(eq + 1));
        if ((first == 'e' || first == 'i') && RelativeScriptPath(value)) {
            out += std::string(key) + "=" + (folder / value).string();
        } else {
            out += line;
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace pondrel
