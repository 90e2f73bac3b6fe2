// The command line of both installer stubs (options.h): one loop over the arguments, the
// Windows spelling's switches beside the long options.

#include "installer/options.h"

#include <string_view>

namespace pondrel::installer {

// Walks the arguments once, left to right, filling `o` as it goes, and returns the first error's
// text, or nullopt when the line is good. After an error `o` may be partly filled, so a caller
// must not act on it. Which options exclude each other is decided after the loop, so their order
// doesn't matter.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Spelling spelling,
                                        Options& o) {
    const bool windows = spelling == Spelling::Windows;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string> value;
        // Only long options split at '=': "--root=/a=b" gives "--root" and "/a=b", while "-y=1"
        // stays whole and ends as an unknown option.
        if (const std::size_t eq = arg.find('='); arg.substr(0, 2) == "--" && eq != arg.npos) {
            value = std::string(arg.substr(eq + 1));
            arg = arg.substr(0, eq);
        }
        auto take_value = [&](std::optional<std::string>& into) -> std::optional<std::string> {
            if (into) return std::string(arg) + " given twice";
            if (!value) {
                // Advancing `i` here keeps the loop from reading the folder as an option; it is
                // taken as it stands, even with a leading '-'.
                if (i + 1 >= args.size()) return std::string(arg) + " needs a folder";
                value = args[++i];
            }
            // Catches both "--root=" and an empty next argument.
            if (value->empty()) return std::string(arg) + " needs a folder";
            into = *value;
            return std::nullopt;
        };
        bool* flag = nullptr;
        if (windows && (arg == "/S" || arg == "/s"))
            flag = &o.silent;
        else if (arg == "--yes" || arg == "-y")
            flag = &o.yes;
        else if (arg == "--quiet" || arg == "-q")
            flag = &o.quiet;
        else if (arg == "--list")
            flag = &o.list;
        else if (arg == "--check")
            flag = &o.check;
        else if (arg == "--uninstall")
            flag = &o.uninstall;
        else if (arg == "--help" || arg == "-h" || (windows && arg == "/?"))
            flag = &o.help;
        else if (arg == "--version")
            flag = &o.version;
        if (flag != nullptr) {
            // A repeated flag is harmless, unlike a repeated folder, but "--yes=1" is refused.
            if (value) return std::string(arg) + " takes no value";
            *flag = true;
        } else if (arg == "--root") {
            if (auto error = take_value(o.root)) return error;
        } else if (arg == "--extract") {
            // The empty check guards front(); an empty argument is reported as unexpected.
            if (auto error = take_value(o.extract)) return error;
        } else if (!arg.empty() && (arg.front() == '-' || (windows && arg.front() == '/'))) {
            return "unknown option " + std::string(arg);
        } else {
            return "unexpected argument \"" + std::string(arg) + "\"";
        }
    }
    // Each mode counts as 0 or 1, so "--list --check" sums to 2 and is refused.
    if (int(o.list) + int(o.check) + int(o.extract.has_value()) + int(o.uninstall) > 1)
        return "--list, --check, --extract and --uninstall exclude each other";
    if (o.root && o.extract) return "--root and --extract exclude each other";
    return std::nullopt;
}

}  // namespace pondrel::installer
