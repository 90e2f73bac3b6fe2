// Where an output name goes on this system, and where this system keeps things (install.h).
//
// A plan places every entry of a setup file, so the rule works on strings (compress/file_path.h):
// the folders that names go below are made lexically normal once (NameBases), and each name is
// checked and its parts appended to its folder in one pass, one string per entry. The parts of a
// name hold no "", "." or "..", so a normal folder and its parts joined are the normal path.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "compress/file_path.h"
#include "installer/install.h"
#include "internal.h"

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

bool IsDriveLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool SplitName(std::string_view name, std::string& path) {
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        if (!path.empty() && path.back() != '/') path += '/';
        path.append(part);
    }
    return true;
}

bool SplitName(std::string_view name, fs::path& relative) {
    std::string parts;
    if (!SplitName(name, parts)) return false;
    if (!parts.empty()) relative /= parts;
    return true;
}

namespace {

// `folder` lexically normal, as a base for the parts of names: "" for a relative folder that
// comes to nothing (".", "a/..").
std::string NormalBase(const fs::path& folder) {
    std::string normal = NormalPath(folder.native());
    if (normal == ".") normal.clear();
    return normal;
}

}  // namespace

NameBases::NameBases(const Places& places)
    : cwd(NormalBase(places.cwd)),
      home(NormalBase(places.home)),
      has_cwd(!places.cwd.empty()),
      has_home(!places.home.empty()) {}

Places Places::FromEnvironment() {
    Places places;
    std::error_code ec;
    places.cwd = fs::current_path(ec);
    auto absolute = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] == '/' ? fs::path(value).lexically_normal()
                                                   : fs::path();
    };
    places.home = absolute("HOME");
    places.config_home = absolute("XDG_CONFIG_HOME");
    places.data_home = absolute("XDG_DATA_HOME");
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty() && !places.send_to_program) {
            const std::size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
            if (dir.empty() || dir.front() != '/') continue;
            const std::string candidate = std::string(dir) + "/thunar";
            places.send_to_program = ::access(candidate.c_str(), X_OK) == 0;
        }
    }
    return places;
}

std::string InstallTarget(std::string_view name, const NameBases& bases) {
    if (name.find('\\') != std::string_view::npos ||
        (name.size() >= 2 && name[1] == ':' && IsDriveLetter(name[0])))
        throw ERefused("the output name " + Quoted(name) +
                       " is a Windows path (a drive or backslashes); this system has no such "
                       "place; nothing installed");
    if (name.find('\0') != std::string_view::npos)
        throw ERefused("the output name " + Quoted(name) + " holds a NUL byte; nothing installed");
    std::string_view base;
    if (!name.empty() && name.front() == '/') {
        base = "/";
    } else if (name == "~" || name.substr(0, 2) == "~/") {
        if (!bases.has_home)
            throw ERefused("the output name " + Quoted(name) +
                           " lies in the home folder, and HOME is not set; nothing installed");
        base = bases.home;
        name.remove_prefix(1);
    } else {
        if (!bases.has_cwd)
            throw ERefused("the output name " + Quoted(name) +
                           " lies in the current folder, which cannot be told; nothing installed");
        base = bases.cwd;
    }
    std::string path;
    path.reserve(base.size() + 1 + name.size());
    path.assign(base);
    if (!SplitName(name, path))
        throw ERefused("the output name " + Quoted(name) +
                       " leads out of its folder (\"..\"); nothing installed");
    if (path.size() == base.size() || (!name.empty() && name.back() == '/'))
        throw ERefused("the output name " + Quoted(name) + " names no file; nothing installed");
    return path;
}

fs::path InstallPath(std::string_view name, const Places& places) {
    return fs::path(InstallTarget(name, NameBases(places)));
}

fs::path Rooted(const fs::path& path, const Places& places) {
    return places.root.empty() ? path : places.root / path.relative_path();
}

}  // namespace pondrel::installer
