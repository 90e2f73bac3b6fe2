// installer_fuzz: one setup file per input through the stub's own reading of it: ReadPlan (the
// setup data and where every entry goes) and ReadExtractPlan, then the texts the stub derives
// from the names (list lines, desktop entry names and texts), then every block checked.
//
// Every input must either read or raise an Error of the kinds reading may raise (Damaged,
// NoSetupData, Refused for a name, InputOutput); any other exception, a sanitizer report, or a
// hang is a finding. What was read must hold the stub's promises: one path per entry, absolute,
// normal and without a ".." part, its target below the root when there is one and below the
// folder when extracting; an installation writes every entry, an extraction the last of each
// path; a desktop entry file name without '/' or a leading '.'; a desktop entry of exactly five
// lines whatever the names hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "builder/setup_file.h"
#include "compress/stream.h"
#include "installer/install.h"

namespace {

namespace fs = std::filesystem;

// Blocks that declare more than this are not decoded (a few bytes can declare gigabytes).
constexpr std::int64_t kLimit = 4 << 20;

[[noreturn]] void Finding() {
    std::abort();
}

bool Below(const fs::path& inner, const fs::path& outer) {
    const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() && i != inner.end();
}

void CheckPath(const fs::path& path) {
    if (!path.is_absolute() || path != path.lexically_normal()) Finding();
    for (const fs::path& part : path)
        if (part == "..") Finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pondrel;
    using namespace pondrel::installer;

    Places places;
    places.cwd = "/current";
    places.home = "/home/fuzz";
    places.root = "/pkg/root";
    MemoryStream file(std::vector<std::uint8_t>(data, data + size));

    Plan plan;
    try {
        plan = ReadPlan(file, places);
    } catch (const Error& e) {
        if (e.Kind() == ErrorKind::TooLarge) Finding();
        if (e.Kind() != ErrorKind::Refused) return 0;
        plan = {};  // a name this system cannot place: the extraction may still place it
    }
    if (plan.targets.entries.size() != plan.contents.Entries.size()) Finding();
    for (const PlannedEntry& entry : plan.targets.entries) {
        CheckPath(entry.path);
        if (entry.target != Rooted(entry.path, places)) Finding();
        if (!Below(entry.target, places.root)) Finding();
        if (entry.action != EntryAction::Write) Finding();
    }

    Plan extract;
    try {
        extract = ReadExtractPlan(file, "/out");
    } catch (const Error& e) {
        if (e.Kind() != ErrorKind::Refused) Finding();  // the same bytes read a moment ago
        return 0;
    }
    if (extract.targets.entries.size() != extract.contents.Entries.size()) Finding();
    for (const PlannedEntry& entry : extract.targets.entries) {
        CheckPath(entry.path);
        if (entry.target != entry.path || !Below(entry.path, "/out")) Finding();
    }
    std::set<fs::path> later;
    for (std::size_t i = extract.targets.entries.size(); i-- > 0;) {
        const PlannedEntry& entry = extract.targets.entries[i];
        const bool last = later.insert(entry.path).second;
        if ((entry.action == EntryAction::Write) != last) Finding();
    }

    if (ListLines(extract).size() !=
        extract.contents.Entries.size() + (extract.contents.Question.empty() ? 0 : 1))
        Finding();
    for (std::size_t i = 0; i < extract.contents.Entries.size(); ++i) {
        for (const std::string& name : extract.contents.Entries[i].ShortcutNames) {
            if (name.empty()) continue;
            const std::string file_name = DesktopFileName(name);
            if (file_name.find('/') != std::string::npos || file_name.front() == '.' ||
                file_name.size() > 208 || !file_name.ends_with(".desktop"))
                Finding();
            const std::string text =
                DesktopEntry(name, extract.targets.entries[i].path, i % 2 == 0);
            if (std::count(text.begin(), text.end(), '\n') != 5) Finding();
        }
    }

    for (const SetupFileEntry& entry : extract.contents.Entries) {
        if (entry.Block.original_size > kLimit) return 0;
    }
    try {
        CheckBlocks(file, extract);
    } catch (const Error& e) {
        if (e.Kind() != ErrorKind::Damaged && e.Kind() != ErrorKind::InputOutput) Finding();
    }
    return 0;
}
