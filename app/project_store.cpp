// project_store.cpp: the project list, the current project and its file.
#include "app/project_store.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "app/find_files.h"
#include "builder/output_file.h"
#include "builder/script.h"
#include "compress/stream.h"

namespace pondrel {

namespace {

// Keeps a folder's list of .prj scripts, the selected entry and the editor text in step. Creating
// and deleting end in LoadProjects, which rebuilds the sorted list, finds the current name in it
// and hands over to LoadFile; a click on an entry goes to LoadFile directly. LoadFile saves the
// editor text to the outgoing file before it reads the next, so current_project_file_, when not
// empty, must name the file that text belongs to. Stream errors are passed on as ProjectError.
constexpr const char* kSection = "General";
constexpr const char* kLastProject = "LastProject";
// A script larger than this is not loaded into the editor.
constexpr std::int64_t kMaxProjectSize = std::int64_t{64} << 20;
constexpr const char* kTooLarge = "the file is larger than 64 MiB";

// The sorted list's order: bytes compared with A to Z folded.
bool ListLess(const std::string& a, const std::string& b) {
    // Only the shared length is compared here; if it matches, the shorter name sorts first.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        // Folding to lower case puts "alpha" before "Zeta", though 'Z' is the smaller byte. Bytes
        // outside A to Z stay as they are.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// After the last separator: on POSIX only "/", since file names may hold "\" and ":".
std::string NamePart(const std::string& path) {
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("\\/");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsReadOnly(const std::filesystem::file_status& st, const std::string& path) {
    // The permission bit is tested before access() because root passes access() even on a file
    // with mode 0444. access() then catches a file with mode 0644 that belongs to someone else.
    if ((st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
        return true;
#ifndef _WIN32
    return ::access(path.c_str(), W_OK) != 0;
#else
    (void)path;
    return false;
#endif
}

}  // namespace

// Names are appended to the folder as it stands, so it must end with a separator: "dir/" and "a"
// give "dir/a.prj".
ProjectStore::ProjectStore(std::string program_folder, IniFile& ini, ProjectView& view)
    : folder_(std::move(program_folder)), ini_(ini), view_(view) {}

void ProjectStore::LoadProjects() {
    entries_.clear();
    selected_ = -1;
    std::vector<std::string> found;
    FindFiles(&found, folder_, "*.prj", true);
    for (const std::string& path : found) {
        std::string name = NamePart(path);
        // As a sorted list takes it: after every entry that is not greater.
        const auto at = std::upper_bound(entries_.begin(), entries_.end(), name, ListLess);
        entries_.insert(at, std::move(name));
    }
    // Both sides are trimmed and lowered, so "Demo" still finds "demo.prj". If several entries
    // match, the last one is selected.
    const std::string wanted = LowerAscii(TrimControls(current_project_));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::string& entry = entries_[i];
        // The extension goes only after sorting, so it takes part in the order: "a-b.prj" comes
        // before "a.prj" because '-' is less than '.'. LoadFile adds it back to build the path.
        const std::size_t cut = entry.find(".prj");
        if (cut != std::string::npos) entry.erase(cut);
        if (LowerAscii(TrimControls(entry)) == wanted) selected_ = static_cast<int>(i);
    }
    // With no match the first entry becomes current. An empty list leaves selected_ at -1, and
    // LoadFile then returns at once.
    if (selected_ < 0 && !entries_.empty()) {
        selected_ = 0;
        current_project_ = entries_[0];
    }
    view_.ShowProjects(entries_, selected_);
    LoadFile();
}

void ProjectStore::LoadFile() {
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= entries_.size()) return;
    ini_.WriteString(kSection, kLastProject, current_project_);
    // This must come before current_project_file_ changes, or the old project's text would go into
    // the new project's file. It also means that loading the same project again reads back what
    // was just saved.
    if (!current_project_file_.empty()) SaveProjectText(current_project_file_, view_.EditorText());
    const std::string previous_file = current_project_file_;
    current_project_file_ = folder_ + entries_[static_cast<std::size_t>(selected_)] + ".prj";
    if (FileExists(current_project_file_)) {
        try {
            view_.SetEditorText(LoadProjectText(current_project_file_));
        } catch (const ProjectError&) {
            // The editor still holds the previous project's text: that project stays current, so
            // its text is never saved into the file that failed to load.
            current_project_file_ = previous_file;
            current_project_ = editor_project_;
            selected_ = -1;
            // The selection is found again by full path; with no previous file, nothing is
            // selected.
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (!previous_file.empty() && folder_ + entries_[i] + ".prj" == previous_file)
                    selected_ = static_cast<int>(i);
            view_.ShowProjects(entries_, selected_);
            throw;
        }
    } else {
        // A listed file that has since vanished opens as empty text, and the next save creates it.
        view_.SetEditorText("");
    }
    editor_project_ = current_project_;
    view_.SetProjectLabel("Current project: " + current_project_);
}

void ProjectStore::PListClick(int index) {
    if (index < 0) {
        // Only the highlight is dropped; the current project and its file stay, so SaveCurrent
        // still writes them.
        selected_ = -1;
        return;
    }
    if (static_cast<std::size_t>(index) >= entries_.size()) return;
    selected_ = index;
    current_project_ = entries_[static_cast<std::size_t>(index)];
    LoadFile();
}

void ProjectStore::PListKeyDown(int key) {
    if (key == 45) btnNewClick();
    if (key == 46 && selected_ >= 0) btnDeleteClick();
}

void ProjectStore::btnNewClick() {
    const std::string name = LowerAscii(TrimControls(view_.AskProjectName()));
    if (name.empty()) return;
    const std::string path = folder_ + name + ".prj";
    if (!FileExists(path)) {
        current_project_ = name;
        // The name must stay one file name in the program folder.
        if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
            throw ProjectError(path + ": cannot create: a project name cannot hold \"/\"");
        try {
            FileStream file(path, FileStream::Mode::CreateNew);
            file.Close();
        } catch (const StreamError& e) {
            throw ProjectError(e.what());
        }
    }
    // The rebuild selects the new name through current_project_, and LoadFile saves the old
    // project's text before opening the new file.
    LoadProjects();
}

void ProjectStore::btnDeleteClick() {
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= entries_.size()) return;
    const std::string entry = entries_[static_cast<std::size_t>(selected_)];
    // AskDelete is reached only when ConfirmDelete returns true; otherwise the deletion goes ahead
    // without a question.
    if (view_.ConfirmDelete() &&
        !view_.AskDelete("Are you sure you want to delete project: " + entry))
        return;
    const std::string path = folder_ + entry + ".prj";
#ifndef _WIN32
    const bool deleted = ::unlink(path.c_str()) == 0;  // a file only, never a folder
#else
    const bool deleted = std::remove(path.c_str()) == 0;
#endif
    if (!deleted) view_.ShowMessage("Unable to delete file: " + path);
    current_project_.clear();
    // With the path left in place, LoadFile would save the editor text to it and bring the deleted
    // file back.
    current_project_file_.clear();
    editor_project_.clear();
    LoadProjects();
}

void ProjectStore::SaveCurrent() {
    if (!current_project_file_.empty()) SaveProjectText(current_project_file_, view_.EditorText());
}

std::string ProjectStore::LoadProjectText(const std::string& path) {
    std::string bytes;
    try {
        FileStream in(path, FileStream::Mode::OpenRead);
        // The limit counts bytes on disk, before line ends are converted; a file of exactly
        // 67108864 bytes still loads.
        if (in.Size() > kMaxProjectSize) throw ProjectError(path + ": cannot load: " + kTooLarge);
        char buf[8192];
        for (;;) {
            const std::size_t n = in.Read(buf, sizeof buf);
            if (n == 0) break;
            // Checked again while reading, since the file may grow after its size was taken.
            if (static_cast<std::int64_t>(bytes.size() + n) > kMaxProjectSize)
                throw ProjectError(path + ": cannot load: " + kTooLarge);
            bytes.append(buf, n);
        }
    } catch (const StreamError& e) {
        throw ProjectError(e.what());
    }
    std::string text;
    // The extra sixteenth is only a guess at the added line-end bytes; text that needs more makes
    // the string grow.
    text.reserve(bytes.size() + bytes.size() / 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            text += "\r\n";
            // CR, LF and CRLF each become one CRLF. Skipping the LF of a pair keeps "a\r\nb" from
            // gaining an empty line.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            text += "\r\n";
        } else {
            text += c;
        }
    }
    return text;
}

void ProjectStore::SaveProjectText(const std::string& path, const std::string& text) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // A missing file is no error here: existed is false, and the read-only test and the copying of
    // permissions are skipped.
    const bool existed = !ec && st.type() == std::filesystem::file_type::regular;
    if (!ec && st.type() == std::filesystem::file_type::directory)
        throw ProjectError(path + ": cannot save the project: a folder has that name");
    // A rename would pass over a read-only file; the file's protection is kept instead.
    if (existed && IsReadOnly(st, path))
        throw ProjectError(path + ": cannot save the project: the file is read-only");
    try {
        // The old script stays whole until the new one is complete: never emptied first.
        OutputFile out(path);
        out.Write(text.data(), text.size());
        out.Finish();
        // The old permissions go onto the temporary file before Commit puts it in place. A failure
        // here lands in ec, which is not checked, so the save continues.
        if (existed) std::filesystem::permissions(out.TemporaryPath(), st.permissions(), ec);
        out.Commit();
    } catch (const StreamError& e) {
        throw ProjectError(e.what());
    }
}

}  // namespace pondrel
