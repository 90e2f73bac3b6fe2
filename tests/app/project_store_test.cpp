// Tests of the project store through a fake window: listing and selection, loading and saving,
// New and Delete with their questions and failures, and the two repairs (saves never empty a
// file first; a project that fails to load never receives another project's text).
#include "app/project_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_fixtures.h"

namespace pondrel {
namespace {

using app_test::FakeView;
using app_test::TempDir;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The members are built in the order of their declaration, which matters here: the INI path comes
// from dir_, and store_ is given both ini_ and view_. Moving store_ or ini_ up would use objects
// that do not exist yet. Destruction runs the other way, so the store goes first.
class ProjectStoreTest : public ::testing::Test {
  protected:
    ProjectStoreTest() : ini_(dir_.Path("pondrel.ini")), store_(dir_.Folder(), ini_, view_) {}

    // The default text tells an absent key apart from a project name that was stored.
    std::string LastProject() const { return ini_.ReadString("General", "LastProject", "(none)"); }
    std::string File(const std::string& name) const { return dir_.Path(name); }
    // Entries are compared byte for byte, with case. The result for an unlisted name is -1, the
    // value Selected() also has when nothing is chosen.
    int IndexOf(const std::string& entry) const {
        const Names& e = store_.Entries();
        for (std::size_t i = 0; i < e.size(); ++i)
            if (e[i] == entry) return static_cast<int>(i);
        return -1;
    }
    // A failed assertion leaves only this helper, without clicking, and the calling test goes on.
    // Exceptions from the store pass through, which the failure tests rely on.
    void Click(const std::string& entry) {
        const int index = IndexOf(entry);
        ASSERT_GE(index, 0) << entry << " is not listed";
        store_.PListClick(index);
    }

    TempDir dir_;
    IniFile ini_;
    FakeView view_;
    ProjectStore store_;
};

// With no entry to select, neither editor nor label is touched, and the name set beforehand leads
// to no file. SaveCurrent then has no target and must not create "demo.prj" from the editor's
// text.
TEST_F(ProjectStoreTest, EmptyFolderHasNoCurrentProject) {
    store_.SetCurrentProject("demo");
    store_.LoadProjects();
    EXPECT_TRUE(store_.Entries().empty());
    EXPECT_EQ(store_.Selected(), -1);
    EXPECT_EQ(store_.CurrentProjectFile(), "");
    EXPECT_EQ(view_.Editor(), "initial text");
    EXPECT_EQ(view_.Label(), "initial label");
    store_.SaveCurrent();
    EXPECT_TRUE(dir_.List().empty());  // not even the INI file
}

// The listing follows the mask rules, so names with a second dot, such as "beta.2.prj", are left
// out, while a folder with a fitting name is included. The extension is cut only in its lower-case
// spelling, which leaves "Demo.PRJ" whole. Sorting before the cut matters: the dot of "A.prj"
// sorts after the hyphen of "a-b.prj", so "A" comes second to "a-b", whereas the bare names would
// put "A" first.
TEST_F(ProjectStoreTest, ListsProjectFilesInTheOrderOfTheirFullNames) {
    for (const char* name : {"b.prj", "A.prj", "Demo.PRJ", "a.prj.bak", "beta.2.prj", "note.txt",
                             ".prj", ".hidden.prj", "a b.prj", "a-b.prj", "a_b.prj", "x.prjz.prj"})
        dir_.Write(name, "");
    dir_.MakeFolder("old.prj");
    store_.LoadProjects();
    // Sorted as the names arrive ("a b.prj" < "a-b.prj" < "A.prj" < "a_b.prj"), then cut.
    EXPECT_EQ(store_.Entries(), (Names{"a b", "a-b", "A", "a_b", "b", "Demo.PRJ", "old"}));
    EXPECT_EQ(view_.Shown(), store_.Entries());
}

// Selection ignores case and outer blanks, so "DEMO" fits both entries. The editor's text proves
// that the file of the second one was opened.
TEST_F(ProjectStoreTest, EqualNamesKeepTheirArrivalOrderAndLaterEqualEntryIsSelected) {
    dir_.Write(" demo.prj", "spaced");
    dir_.Write("demo.prj", "plain");
    store_.SetCurrentProject("DEMO");
    store_.LoadProjects();
    EXPECT_EQ(store_.Entries(), (Names{" demo", "demo"}));
    EXPECT_EQ(store_.Selected(), 1);
    EXPECT_EQ(view_.Editor(), "plain");
}

// Blanks and control characters around the name are ignored when it is matched, but a matching
// name is kept as it was set: " DEMO " selects "demo" and still appears with its blanks in the
// label. An empty or unknown name is replaced by the first entry. The literals are split after
// \x01 because the d and e of "demo" would otherwise be read as more hex digits.
TEST_F(ProjectStoreTest, SelectionFromCurrentProject) {
    const struct {
        const char* current;
        const char* entry;    // entry selected
        const char* project;  // CurrentProject afterwards
        const char* ini;      // LastProject as read back (the INI drops blanks around values)
    } cases[] = {
        {" DEMO ", "demo", " DEMO ", "DEMO"},
        {"\t\x01"
         "demo\x1f",
         "demo",
         "\t\x01"
         "demo\x1f",
         "\x01"
         "demo\x1f"},
        {"", "alpha", "alpha", "alpha"},
        {"gone", "alpha", "alpha", "alpha"},
        {"D\xc3\x89MO", "alpha", "alpha", "alpha"},  // only A to Z fold
    };
    dir_.Write("alpha.prj", "A");
    dir_.Write("demo.prj", "D");
    for (const auto& c : cases) {
        FakeView view;
        // All cases share one INI file on disk, so each load must overwrite the name left by the
        // case before it.
        IniFile ini(dir_.Path("pondrel.ini"));
        ProjectStore store(dir_.Folder(), ini, view);
        store.SetCurrentProject(c.current);
        store.LoadProjects();
        ASSERT_GE(store.Selected(), 0) << c.current;
        EXPECT_EQ(store.Entries()[static_cast<std::size_t>(store.Selected())], c.entry)
            << c.current;
        EXPECT_EQ(store.CurrentProject(), c.project);
        EXPECT_EQ(view.ShownSelected(), store.Selected());
        // The path is built from the entry, not from the current name, so blanks or capitals in
        // that name never reach the file system.
        EXPECT_EQ(store.CurrentProjectFile(), dir_.Path(std::string(c.entry) + ".prj"));
        EXPECT_EQ(view.Label(), std::string("Current project: ") + c.project);
        EXPECT_EQ(ini.ReadString("General", "LastProject"), c.ini);
    }
}

// A carriage return followed by a line feed is one break, and either character alone is one too.
// In the other order they make two, so "a\n\rb" gets an empty line. "\r\r\n\n" splits into CR, CR
// LF and LF, giving three breaks. Other bytes pass through, even when they are not valid UTF-8.
TEST_F(ProjectStoreTest, LoadTurnsEveryLineBreakIntoCrLfAndSaveWritesTheTextUnchanged) {
    const struct {
        const char* file;
        const char* editor;
    } cases[] = {
        {"", ""},
        {"a\r\nb", "a\r\nb"},
        {"a\rb", "a\r\nb"},
        {"a\nb", "a\r\nb"},
        {"a\n\rb", "a\r\n\r\nb"},
        {"\r\r\n\n", "\r\n\r\n\r\n"},
        {"last\r\n", "last\r\n"},
        {"\xe9\x81\r\xff", "\xe9\x81\r\n\xff"},
    };
    for (const auto& c : cases) {
        dir_.Write("p.prj", c.file);
        EXPECT_EQ(ProjectStore::LoadProjectText(File("p.prj")), c.editor) << c.file;
    }
    // Saving does not convert anything, so a file with bare line feeds keeps the editor's CR LF
    // breaks once it has been loaded and saved.
    for (const char* text : {"", "x\ny\r\nz", "\r", "end\r\n"}) {
        ProjectStore::SaveProjectText(File("s.prj"), text);
        EXPECT_EQ(dir_.Read("s.prj"), text);
    }
}

// A switch saves the editor into the file that was open before it loads the chosen one. The text
// must be written while the old path is still current; otherwise alpha's edits would end up in
// "beta.prj".
TEST_F(ProjectStoreTest, SwitchingSavesTheEditorIntoThePreviousFile) {
    dir_.Write("alpha.prj", "A1\nA2");
    dir_.Write("beta.prj", "B");
    store_.LoadProjects();
    EXPECT_EQ(view_.Editor(), "A1\r\nA2");
    EXPECT_EQ(dir_.Read("alpha.prj"), "A1\nA2");  // loading alone writes nothing
    view_.Edit("alpha edited");
    Click("beta");
    EXPECT_EQ(dir_.Read("alpha.prj"), "alpha edited");
    EXPECT_EQ(view_.Editor(), "B");
    EXPECT_EQ(view_.Label(), "Current project: beta");
    EXPECT_EQ(LastProject(), "beta");
    view_.Edit("beta edited");
    Click("beta");  // the current one: saved, then loaded again
    // Saving has to come first here as well: loading first would replace the edits with the old
    // contents of the file.
    EXPECT_EQ(dir_.Read("beta.prj"), "beta edited");
    EXPECT_EQ(view_.Editor(), "beta edited");
    view_.Edit("at shut-down");
    store_.SaveCurrent();
    EXPECT_EQ(dir_.Read("beta.prj"), "at shut-down");
}

// The typed name loses its outer blanks and its capitals, but keeps the blank between the words.
// The new file starts empty and is then opened like any other choice, and that switch is what
// writes alpha's pending edits.
TEST_F(ProjectStoreTest, NewTrimsAndFoldsTheNameAndSavesThePreviousEdits) {
    dir_.Write("alpha.prj", "A");
    store_.LoadProjects();
    view_.Edit("alpha edited");
    view_.TypeName(" My Project ");
    store_.btnNewClick();
    EXPECT_TRUE(dir_.Exists("my project.prj"));
    EXPECT_EQ(fs::file_size(File("my project.prj")), 0u);
    EXPECT_EQ(dir_.Read("alpha.prj"), "alpha edited");
    EXPECT_EQ(store_.Entries(), (Names{"alpha", "my project"}));
    EXPECT_EQ(store_.Selected(), 1);
    EXPECT_EQ(store_.CurrentProject(), "my project");
    EXPECT_EQ(view_.Label(), "Current project: my project");
    EXPECT_EQ(view_.Editor(), "");
    EXPECT_EQ(LastProject(), "my project");
}

// The name is matched after trimming and folding, so each spelling refers to the existing
// "demo.prj", which must not be emptied. The open project stays selected and no message appears,
// although its pending edits are saved.
TEST_F(ProjectStoreTest, NewWithAnExistingNameInAnyCaseChangesNothing) {
    for (const char* typed : {"demo", "DEMO", " DeMo\t"}) {
        TempDir dir;
        dir.Write("alpha.prj", "A");
        dir.Write("demo.prj", "keep");
        FakeView view;
        IniFile ini(dir.Path("pondrel.ini"));
        ProjectStore store(dir.Folder(), ini, view);
        store.LoadProjects();
        view.Edit("alpha edited");
        view.TypeName(typed);
        store.btnNewClick();
        EXPECT_EQ(dir.Read("demo.prj"), "keep") << typed;
        EXPECT_EQ(store.CurrentProject(), "alpha") << typed;
        EXPECT_EQ(store.Selected(), 0) << typed;
        EXPECT_EQ(dir.Read("alpha.prj"), "alpha edited") << typed;
        EXPECT_FALSE(view.Called("message")) << typed;
    }
}

TEST_F(ProjectStoreTest, NewWithNothingButBlanksDoesNothing) {
    dir_.Write("alpha.prj", "A");
    store_.LoadProjects();
    view_.Edit("edited");
    for (const char* typed : {"", "   ", "\t\r\n"}) {
        view_.TypeName(typed);
        // The log is cleared in every round so that the comparison sees the calls of this click
        // alone. A single "ask name" shows that the list, label and editor were not refreshed.
        view_.ClearCalls();
        store_.btnNewClick();
        EXPECT_EQ(view_.Calls(), Names{"ask name"}) << '"' << typed << '"';
    }
    EXPECT_EQ(dir_.List(), (Names{"alpha.prj", "pondrel.ini"}));
    EXPECT_EQ(dir_.Read("alpha.prj"), "A");
}

// The name becomes "beta.2", and the listing leaves out "beta.2.prj" because its extension starts
// at the first dot. The reload therefore cannot select the new project and treats the name as
// unknown.
TEST_F(ProjectStoreTest, NewWithADotCreatesAFileTheListNeverShows) {
    // With other projects the first entry becomes current; alone, nothing is selected.
    for (const bool others : {true, false}) {
        TempDir dir;
        if (others) {
            dir.Write("zeta.prj", "Z");
            dir.Write("alpha.prj", "A");
        }
        FakeView view;
        IniFile ini(dir.Path("pondrel.ini"));
        ProjectStore store(dir.Folder(), ini, view);
        // Starting from "zeta" makes the fallback visible, since "alpha" would be the first entry
        // anyway. In the round without files this name matches nothing.
        store.SetCurrentProject("zeta");
        store.LoadProjects();
        view.Edit("kept text");
        view.TypeName("Beta.2");
        store.btnNewClick();
        EXPECT_TRUE(dir.Exists("beta.2.prj"));
        if (others) {
            EXPECT_EQ(store.Entries(), (Names{"alpha", "zeta"}));
            EXPECT_EQ(store.Selected(), 0);
            EXPECT_EQ(store.CurrentProject(), "alpha");
            // The edits belong to the project that was open, so they are saved there before
            // alpha's text replaces them in the editor.
            EXPECT_EQ(dir.Read("zeta.prj"), "kept text");
            EXPECT_EQ(view.Editor(), "A");
        } else {
            EXPECT_TRUE(store.Entries().empty());
            EXPECT_EQ(store.Selected(), -1);
            EXPECT_EQ(view.Editor(), "kept text");
            EXPECT_EQ(store.CurrentProjectFile(), "");
        }
    }
}

// The store works in "inner", one level below the test's folder, so that a file created through
// "../" would land where the test can look for it.
TEST_F(ProjectStoreTest, NewWithASlashNeverLeavesTheProgramFolder) {
    dir_.MakeFolder("inner");
    dir_.Write("inner/alpha.prj", "A");
    ProjectStore store(dir_.Folder() + "inner/", ini_, view_);
    store.LoadProjects();
    view_.TypeName("../escape");
    try {
        store.btnNewClick();
        FAIL() << "no error";
    } catch (const ProjectError& e) {
        EXPECT_NE(std::string(e.what()).find("../escape.prj"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(dir_.Exists("escape.prj"));
    // As for any name that cannot be a file name: not reloaded, the name already taken.
    EXPECT_EQ(store.CurrentProject(), "../escape");
    // The name and the file differ after this failure: the open file is still alpha's, so a later
    // save would go there and not to the refused path.
    EXPECT_EQ(store.CurrentProjectFile(), dir_.Path("inner/alpha.prj"));
}

// The entry keeps its capital extension, and the path is made by adding ".prj" to the entry. The
// resulting file does not exist yet, which loads as empty text and is no error. Saving creates it
// and leaves the listed file alone.
TEST_F(ProjectStoreTest, UpperCaseExtensionLoadsAndSavesTheDoubledName) {
    dir_.Write("Demo.PRJ", "original");
    store_.LoadProjects();
    EXPECT_EQ(store_.Entries(), Names{"Demo.PRJ"});
    EXPECT_EQ(store_.CurrentProjectFile(), File("Demo.PRJ.prj"));
    EXPECT_EQ(view_.Editor(), "");
    view_.Edit("edited");
    store_.SaveCurrent();
    EXPECT_EQ(dir_.Read("Demo.PRJ.prj"), "edited");
    EXPECT_EQ(dir_.Read("Demo.PRJ"), "original");
}

TEST_F(ProjectStoreTest, FolderNamedLikeAProjectEmptiesTheEditorAndRefusesTheSave) {
    dir_.MakeFolder("old.prj");
    dir_.Write("zeta.prj", "Z");
    store_.SetCurrentProject("old");
    store_.LoadProjects();
    EXPECT_EQ(store_.Entries(), (Names{"old", "zeta"}));
    EXPECT_EQ(view_.Editor(), "");
    EXPECT_EQ(store_.CurrentProjectFile(), File("old.prj"));
    view_.Edit("typed into old");
    // The switch must first save into the path of the folder, which fails. The block catches the
    // exception so that the state left behind can be examined below.
    try {
        Click("zeta");
        FAIL() << "no error";
    } catch (const ProjectError& e) {
        EXPECT_NE(std::string(e.what()).find(File("old.prj")), std::string::npos) << e.what();
    }
    // LoadFile stopped at the save: the old file stays current, the list already moved on.
    EXPECT_EQ(store_.CurrentProjectFile(), File("old.prj"));
    EXPECT_EQ(store_.CurrentProject(), "zeta");
    EXPECT_EQ(LastProject(), "zeta");
    EXPECT_EQ(view_.Editor(), "typed into old");
    EXPECT_TRUE(fs::is_directory(File("old.prj")));
}

TEST_F(ProjectStoreTest, ReadOnlyProjectFileRefusesTheSaveAndKeepsTheFile) {
    dir_.Write("alpha.prj", "A");
    dir_.Write("beta.prj", "B");
    store_.LoadProjects();
    // The rights are withdrawn only after the project has been loaded, so the refusal concerns the
    // save alone.
    fs::permissions(File("alpha.prj"), fs::perms::owner_read | fs::perms::group_read);
    view_.Edit("alpha edited");
    const std::string label = view_.Label();
    try {
        Click("beta");
        FAIL() << "no error";
    } catch (const ProjectError& e) {
        EXPECT_NE(std::string(e.what()).find(File("alpha.prj")), std::string::npos) << e.what();
    }
    EXPECT_EQ(dir_.Read("alpha.prj"), "A");
    EXPECT_EQ(fs::status(File("alpha.prj")).permissions(),
              fs::perms::owner_read | fs::perms::group_read);
    // File, editor and label still belong to alpha, since they change only after a successful
    // save. Selection, project name and INI entry were set earlier and already point to beta.
    EXPECT_EQ(store_.CurrentProjectFile(), File("alpha.prj"));
    EXPECT_EQ(view_.Editor(), "alpha edited");
    EXPECT_EQ(view_.Label(), label);
    EXPECT_EQ(store_.Selected(), IndexOf("beta"));
    EXPECT_EQ(store_.CurrentProject(), "beta");
    EXPECT_EQ(LastProject(), "beta");
    // No temporary file may remain beside the projects after a refused save.
    EXPECT_EQ(dir_.List(), (Names{"alpha.prj", "beta.prj", "pondrel.ini"}));
}

TEST_F(ProjectStoreTest, IniWriteFailureStopsTheLoadBeforeAnything) {
    dir_.Write("alpha.prj", "A");
    dir_.Write("beta.prj", "B");
    store_.LoadProjects();
    view_.Edit("alpha edited");
    // The first load wrote LastProject, so the INI file exists by now; changing the rights of a
    // missing file would throw here.
    fs::permissions(File("pondrel.ini"), fs::perms::owner_read);
    EXPECT_THROW(Click("beta"), IniError);
    // The INI entry is written before the editor is saved, so this failure also stops the save.
    // The edits are still in the editor, and alpha remains the file they belong to.
    EXPECT_EQ(dir_.Read("alpha.prj"), "A");  // not saved
    EXPECT_EQ(store_.CurrentProjectFile(), File("alpha.prj"));
    EXPECT_EQ(view_.Editor(), "alpha edited");
    EXPECT_EQ(store_.CurrentProject(), "beta");  // set by the click before the load began
}

TEST_F(ProjectStoreTest, SaveReplacesTheFileWholeAndKeepsItsPermissions) {
    dir_.Write("alpha.prj", "old script");
    fs::permissions(File("alpha.prj"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A second name for the old file shows that it was replaced, not emptied and rewritten.
    ASSERT_EQ(::link(File("alpha.prj").c_str(), File("alpha.bak").c_str()), 0);
    ProjectStore::SaveProjectText(File("alpha.prj"), "new script");
    EXPECT_EQ(dir_.Read("alpha.prj"), "new script");
    // Both names started out as the same file on disk. Writing into it in place would have shown
    // the new script here too.
    EXPECT_EQ(dir_.Read("alpha.bak"), "old script");
    EXPECT_EQ(fs::status(File("alpha.prj")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir_.List(), (Names{"alpha.bak", "alpha.prj"}));
}

TEST_F(ProjectStoreTest, SaveFailureNamesTheFileAndLeavesNoTemporary) {
    EXPECT_THROW(ProjectStore::SaveProjectText(File("gone/alpha.prj"), "x"), ProjectError);
    try {
        ProjectStore::SaveProjectText(File("gone/alpha.prj"), "x");
    } catch (const ProjectError& e) {
        EXPECT_NE(std::string(e.what()).find(File("gone/alpha.prj")), std::string::npos);
    }
    // The missing folder is not created on the way.
    EXPECT_TRUE(dir_.List().empty());
}

// A project file that exists but cannot be loaded: larger than a script may be (a sparse file,
// so it costs no disk).
void MakeUnloadable(const std::string& path) {
    { std::ofstream(path, std::ios::binary); }
    // The size is 67,108,864 bytes plus one. Resizing needs an existing file, so the line above
    // creates an empty one and closes it at once. The tests later compare this size to see whether
    // anything was written to the file.
    fs::resize_file(path, (std::uintmax_t{64} << 20) + 1);
}

// A load that fails after the save takes the store back to the project that was open, in its own
// state and in the view. This differs from a refused save, which leaves the name and selection on
// the project that was clicked.
TEST_F(ProjectStoreTest, FailedLoadKeepsThePreviousProjectCurrent) {
    dir_.Write("alpha.prj", "A");
    MakeUnloadable(File("beta.prj"));
    const auto beta_size = fs::file_size(File("beta.prj"));
    store_.LoadProjects();
    view_.Edit("alpha edited");
    const std::string label = view_.Label();
    try {
        Click("beta");
        FAIL() << "no error";
    } catch (const ProjectError& e) {
        EXPECT_NE(std::string(e.what()).find(File("beta.prj")), std::string::npos) << e.what();
    }
    EXPECT_EQ(dir_.Read("alpha.prj"), "alpha edited");  // saved on the way, as always
    EXPECT_EQ(store_.CurrentProjectFile(), File("alpha.prj"));
    EXPECT_EQ(store_.CurrentProject(), "alpha");
    EXPECT_EQ(store_.Selected(), IndexOf("alpha"));
    EXPECT_EQ(view_.ShownSelected(), IndexOf("alpha"));
    EXPECT_EQ(view_.Label(), label);
    EXPECT_EQ(view_.Editor(), "alpha edited");
    // The INI entry was written before the load was tried and is not taken back with the rest.
    EXPECT_EQ(LastProject(), "beta");

    // Neither the next switch nor shut-down puts alpha's text into beta.
    view_.Edit("alpha again");
    // Each attempt first saves the editor to alpha and then fails on beta again, so the path that
    // receives the text must never move ahead of a successful load.
    EXPECT_THROW(Click("beta"), ProjectError);
    store_.SaveCurrent();
    EXPECT_EQ(dir_.Read("alpha.prj"), "alpha again");
    EXPECT_EQ(fs::file_size(File("beta.prj")), beta_size);
}

// With no earlier project to go back to, the store ends up without a file or selection, and the
// fake window keeps its starting texts. SaveCurrent must then write nothing, or that text would
// overwrite "beta.prj". The list itself was filled before the failure, which is why Click can
// still find "alpha".
TEST_F(ProjectStoreTest, FailedLoadAtStartLeavesNoProjectCurrent) {
    dir_.Write("alpha.prj", "A");
    MakeUnloadable(File("beta.prj"));
    const auto beta_size = fs::file_size(File("beta.prj"));
    store_.SetCurrentProject("beta");
    EXPECT_THROW(store_.LoadProjects(), ProjectError);
    EXPECT_EQ(store_.CurrentProjectFile(), "");
    EXPECT_EQ(store_.Selected(), -1);
    EXPECT_EQ(view_.ShownSelected(), -1);
    EXPECT_EQ(view_.Editor(), "initial text");
    EXPECT_EQ(view_.Label(), "initial label");
    store_.SaveCurrent();
    EXPECT_EQ(fs::file_size(File("beta.prj")), beta_size);
    // The user can still pick a project that loads.
    Click("alpha");
    EXPECT_EQ(view_.Editor(), "A");
    EXPECT_EQ(view_.Label(), "Current project: alpha");
}

struct DeleteCase {
    const char* name;
    bool confirm;
    bool answer;
    bool asked;
    bool deleted;
};

// The parameter interface is added separately because the fixture already derives from the test
// class; TestWithParam would bring in that base a second time.
class ProjectDelete : public ProjectStoreTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(ProjectDelete, AsksWhenConfirmDeleteIsOn) {
    const DeleteCase& c = GetParam();
    dir_.Write("alpha.prj", "A");
    dir_.Write("beta.prj", "B");
    store_.SetCurrentProject("beta");
    store_.LoadProjects();
    view_.Edit("beta edited");
    view_.SetConfirmDelete(c.confirm);
    view_.SetDeleteAnswer(c.answer);
    store_.PListKeyDown(46);
    // The whole question is compared, including the project's name, so asking about the wrong
    // project would fail as well.
    EXPECT_EQ(view_.Called("ask delete Are you sure you want to delete project: beta"), c.asked);
    // After a deletion the old path must be forgotten before the next project is loaded. The usual
    // save on switching would otherwise write "beta edited" and bring the file back.
    EXPECT_EQ(dir_.Exists("beta.prj"), !c.deleted);
    if (c.deleted) {
        // The first entry is current, loaded without saving the discarded edits anywhere.
        EXPECT_EQ(store_.Entries(), Names{"alpha"});
        EXPECT_EQ(store_.CurrentProject(), "alpha");
        EXPECT_EQ(view_.Editor(), "A");
        EXPECT_EQ(dir_.Read("alpha.prj"), "A");
    } else {
        EXPECT_EQ(store_.CurrentProject(), "beta");
        EXPECT_EQ(view_.Editor(), "beta edited");
        // Refusing the deletion does not save either; the edits exist only in the editor.
        EXPECT_EQ(dir_.Read("beta.prj"), "B");
    }
}

// The first case sets the answer to no and still expects the deletion, which shows that the answer
// has no effect when confirmation is off.
INSTANTIATE_TEST_SUITE_P(Cases, ProjectDelete,
                         ::testing::Values(DeleteCase{"ConfirmOff", false, false, false, true},
                                           DeleteCase{"ConfirmOnYes", true, true, true, true},
                                           DeleteCase{"ConfirmOnNo", true, false, true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Nothing is left to select, so the editor and label keep the deleted project's text and name. The
// store must drop its file path all the same, because SaveCurrent would otherwise create
// "solo.prj" again. The three calls at the end have neither file nor selection and change nothing
// on disk.
TEST_F(ProjectStoreTest, DeletingTheLastProjectSavesNothingAfterwards) {
    dir_.Write("solo.prj", "S");
    store_.LoadProjects();
    view_.Edit("solo edited");
    view_.SetConfirmDelete(false);
    store_.btnDeleteClick();
    EXPECT_FALSE(dir_.Exists("solo.prj"));
    EXPECT_TRUE(store_.Entries().empty());
    EXPECT_EQ(store_.CurrentProjectFile(), "");
    EXPECT_EQ(store_.CurrentProject(), "");
    EXPECT_EQ(view_.Editor(), "solo edited");
    EXPECT_EQ(view_.Label(), "Current project: solo");
    store_.SaveCurrent();
    store_.PListClick(-1);
    store_.btnDeleteClick();
    EXPECT_EQ(dir_.List(), Names{"pondrel.ini"});
}

// A failed deletion is shown as a message and not thrown. The folder's path is given up even so: a
// save into it during the reload would raise a ProjectError, as in the test with the folder named
// like a project.
TEST_F(ProjectStoreTest, DeleteFailureIsReportedAndTheFirstEntryBecomesCurrent) {
    dir_.Write("alpha.prj", "A");
    dir_.MakeFolder("old.prj");  // a folder is never deleted as a project
    store_.SetCurrentProject("old");
    store_.LoadProjects();
    view_.SetConfirmDelete(false);
    store_.btnDeleteClick();
    EXPECT_TRUE(view_.Called("message Unable to delete file: " + File("old.prj")));
    EXPECT_TRUE(fs::is_directory(File("old.prj")));
    EXPECT_EQ(store_.Entries(), (Names{"alpha", "old"}));
    EXPECT_EQ(store_.CurrentProject(), "alpha");
    EXPECT_EQ(store_.Selected(), 0);
}

TEST_F(ProjectStoreTest, Keys) {
    const struct {
        int key;
        bool with_selection;
        bool asks_name;
        bool deletes;
    } cases[] = {
        {45, false, true, false}, {45, true, true, false},  {46, false, false, false},
        {46, true, false, true},  {13, true, false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A single file is enough to get a selection, since loading picks the first entry. An
        // empty folder gives none.
        if (c.with_selection) dir.Write("alpha.prj", "A");
        FakeView view;
        view.SetConfirmDelete(false);
        IniFile ini(dir.Path("pondrel.ini"));
        ProjectStore store(dir.Folder(), ini, view);
        store.LoadProjects();
        store.PListKeyDown(c.key);
        EXPECT_EQ(view.Called("ask name"), c.asks_name) << c.key;
        // A missing file counts as a deletion only where it was written before; in the cases
        // without a selection it never existed.
        EXPECT_EQ(c.with_selection && !dir.Exists("alpha.prj"), c.deletes) << c.key;
    }
}

// Index 5 lies past the only entry. The click must return before the usual save, so the edits do
// not reach the file and the window receives no call.
TEST_F(ProjectStoreTest, ClickOutsideTheListDoesNothing) {
    dir_.Write("alpha.prj", "A");
    store_.LoadProjects();
    view_.Edit("edited");
    view_.ClearCalls();
    store_.PListClick(5);
    EXPECT_TRUE(view_.Calls().empty());
    EXPECT_EQ(dir_.Read("alpha.prj"), "A");
    EXPECT_EQ(store_.Selected(), 0);
}

}  // namespace
}  // namespace pondrel
