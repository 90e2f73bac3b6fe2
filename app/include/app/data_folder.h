// data_folder.h: where the desktop program keeps its projects and its INI file.
//
// A portable copy keeps them beside the program, as a build folder does: its folder is writable
// by this process and is not the bin folder of an installed tree (one whose installed stub folder,
// InstalledStubFolder of builder/program_file.h, holds Pondrel.hdr). Every other copy (installed,
// or in a folder it cannot write) keeps them in the user's data folder: $XDG_DATA_HOME/pondrel
// when XDG_DATA_HOME is an absolute path, else $HOME/.local/share/pondrel. Without either the
// program's folder stays the place. Only the folder changes: the INI file keeps its name (the
// program file's name with ".ini") and every rule of the project store stays as it is.
//
// The user's data folder is made at the first start that needs it, with the sample project of
// the installed tree (SampleFolder: share/pondrel relative to the program's folder) in it: every
// file and folder of the sample is copied, and in a project file (NAME.prj) each relative EXE or
// INPUT path is made absolute against the data folder (PlaceProject), so that the sample's first
// "Create Setup File" works wherever the program was started from. The folder is filled under a
// temporary name beside it (private to the user) and renamed into place, so it appears whole or
// not at all. Once it exists nothing is copied again: a sample the user deleted stays deleted.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pondrel {

// The data folder cannot be made, or the sample cannot be copied into it.
class DataFolderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The user's folders, as the environment names them.
struct UserFolders {
    std::filesystem::path data_home;  // $XDG_DATA_HOME when it is absolute, else empty
    std::filesystem::path home;       // $HOME when it is absolute, else empty

    static UserFolders FromEnvironment();
};

struct DataFolder {
    std::string folder;    // where the projects and the INI file live; ends in "/"
    bool portable = true;  // beside the program

    // The INI file of `program_file` in this folder.
    std::string IniFile(const std::string& program_file) const;
};

// The data folder for a program in `program_folder` (which ends in "/"). Only looks; makes
// nothing.
DataFolder ChooseDataFolder(const std::string& program_folder, const UserFolders& user);

// The sample project of an installed tree whose programs live in `program_folder`.
std::filesystem::path SampleFolder(const std::string& program_folder);

// Makes the user's data folder when `data` is not portable and the folder does not exist yet,
// with the sample of `sample` in it (nothing when `sample` is not a folder). True when it made
// the folder. Throws DataFolderError, naming the folder, when it cannot; nothing is left behind.
bool PrepareDataFolder(const DataFolder& data, const std::filesystem::path& sample);

// A project file's text placed into `folder`: every line whose key is EXE or INPUT (by its first
// letter, in either case, as the script language reads keys) and whose value is a relative path
// (not starting with "/", "\" or "~", and without a drive ':') gets the value folder/value;
// other lines stay as they are. Lines end in CR LF, the last one too.
std::string PlaceProject(std::string_view text, const std::filesystem::path& folder);

}  // namespace pondrel
