// project_store.h: the project list and the script editor's file.
//
// A project is a script saved as "<name>.prj" in the program folder (the folder the store is
// given: beside the program, or the user's data folder, see app/data_folder.h). ProjectStore keeps
// the list of projects in step with those files, knows which project is current, saves the
// editor's text into the current project's file whenever another project is loaded (and at
// shut-down), and creates and deletes project files. It holds no widget: it reaches the window
// through ProjectView, so every rule here is tested without one.
//
// Errors (a project file that cannot be read, written, created) throw ProjectError naming the
// file; IniError comes through from the INI file. Either ends the operation where it happened,
// with the state as far as it got; the window shows the message in its error box.
//
// Saving never empties a file first: the text goes to a temporary file in the same folder that is
// renamed over the project file, so a crash or a full disk keeps the old script. The file keeps
// its permissions; a read-only file (no owner write permission, or not writable by this process)
// or a folder in the file's place is refused with a ProjectError and left as it is.
//
// A project file that exists but cannot be loaded (unreadable, or larger than 64 MiB): the editor
// keeps the text it holds, and the project that text belongs to stays current, so the text is never
// saved into the file that failed. CurrentProjectFile() and CurrentProject() go back to what they
// were after the last successful load (both empty when none was loaded, or after a deletion), the
// label is unchanged, the list is shown again with that project's entry selected (none when it is
// not listed), and the ProjectError is thrown. The INI's LastProject already names the project that
// failed.
//
// A name given to "New" that holds "/" (it would leave the program folder) fails like any other
// name that cannot be a file name: ProjectError, the list is not reloaded, and CurrentProject()
// already holds the new name.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "app/ini_file.h"

namespace pondrel {

class ProjectError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the project store needs of the window.
class ProjectView {
  public:
    virtual ~ProjectView() = default;

    // The project list: show these entries in this order, `selected` selected (-1: none).
    // Selecting by the program must not call back into the store.
    virtual void ShowProjects(const std::vector<std::string>& entries, int selected) = 0;

    // The script editor's whole text, lines separated by CR LF.
    virtual std::string EditorText() const = 0;
    virtual void SetEditorText(const std::string& crlf_text) = 0;

    // The label above the editor.
    virtual void SetProjectLabel(const std::string& text) = 0;

    // The input box titled "Enter a New Project Name", prompt "Project Name: ", at most 255
    // characters; Cancel gives "".
    virtual std::string AskProjectName() = 0;

    // The option Confirm Delete, as its check mark is now.
    virtual bool ConfirmDelete() const = 0;
    // The warning box titled "Warning" with "&Yes" (default) and "&No" (also Escape); true for Yes.
    virtual bool AskDelete(const std::string& message) = 0;
    // A plain message box titled with the application title, button "OK".
    virtual void ShowMessage(const std::string& message) = 0;
};

class ProjectStore {
  public:
    // `program_folder` ends in the path separator.
    ProjectStore(std::string program_folder, IniFile& ini, ProjectView& view);

    const std::string& CurrentProject() const { return current_project_; }
    void SetCurrentProject(std::string name) { current_project_ = std::move(name); }
    const std::string& CurrentProjectFile() const { return current_project_file_; }
    const std::vector<std::string>& Entries() const { return entries_; }
    int Selected() const { return selected_; }

    void LoadProjects();
    void LoadFile();
    // The user selected entry `index` (-1: none).
    void PListClick(int index);
    // A key on the project list: 45 Insert, 46 Delete; others do nothing.
    void PListKeyDown(int key);
    void btnNewClick();
    void btnDeleteClick();
    // Shut-down: save the editor into the current project's file, when one is current.
    void SaveCurrent();

    // A project file's text with every CR LF, CR or LF turned into CR LF.
    static std::string LoadProjectText(const std::string& path);
    // Writes the text unchanged, through a temporary file renamed into place.
    static void SaveProjectText(const std::string& path, const std::string& text);

  private:
    std::string folder_;
    IniFile& ini_;
    ProjectView& view_;
    std::string current_project_;
    std::string current_project_file_;
    // The CurrentProject of the last successful load: the project the editor's text belongs to.
    std::string editor_project_;
    std::vector<std::string> entries_;
    int selected_ = -1;
};

}  // namespace pondrel
