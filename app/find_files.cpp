// find_files.cpp: the folder search of the project list (the mask test is the builder's).
#include "app/find_files.h"

#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace pondrel {

namespace {

#ifndef _WIN32
// An open folder, closed when it goes.
class Folder {
  public:
    explicit Folder(const std::string& path) : dir_(::opendir(path.empty() ? "." : path.c_str())) {}
    ~Folder() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};
#endif

}  // namespace

void FindFiles(std::vector<std::string>* list, std::string folder, std::string_view mask,
               bool all_attributes) {
    if (list == nullptr) return;
    list->clear();
#ifdef _WIN32
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
#else
    if (!folder.empty() && folder.back() != '/') folder += '/';
#endif
    bool recurse = false;
    std::string_view pattern = mask;
    if (mask.size() > 2) {
        const std::string_view tail = mask.substr(mask.size() - 2);
        if (tail[0] == '/' && (tail[1] == 'S' || tail[1] == 's')) {
            recurse = true;
            pattern = mask.substr(0, mask.size() - 2);
        }
    }
#ifndef _WIN32
    const Folder dir(folder);
    if (dir.get() == nullptr) return;
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st;
        // The entry itself, not what a link points to: links are never followed into, so a
        // link to a parent folder cannot make the search endless.
        const bool known = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (recurse && known && S_ISDIR(st.st_mode)) {
            std::vector<std::string> sub;
            FindFiles(&sub, folder + name, mask, all_attributes);
            for (std::string& path : sub) list->push_back(std::move(path));
        }
        // The plain kinds: a regular file that its owner may write.
        const bool plain = known && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) != 0;
        if ((all_attributes || plain) && MatchFileMask(name, pattern))
            list->push_back(folder + name);
    }
#else
    // The same walk through the standard library; entries come in the system's order.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code st_ec;
        const std::filesystem::file_status st = it->symlink_status(st_ec);
        const bool known = !st_ec;
        if (recurse && known && st.type() == std::filesystem::file_type::directory) {
            std::vector<std::string> sub;
            FindFiles(&sub, folder + name, mask, all_attributes);
            for (std::string& path : sub) list->push_back(std::move(path));
        }
        const bool plain = known && st.type() == std::filesystem::file_type::regular &&
                           (st.permissions() & std::filesystem::perms::owner_write) !=
                               std::filesystem::perms::none;
        if ((all_attributes || plain) && MatchFileMask(name, pattern))
            list->push_back(folder + name);
    }
#endif
}

}  // namespace pondrel
