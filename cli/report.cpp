#include "report.h"

#include <cstdio>
#include <new>

#include "builder/output_names.h"
#include "builder/setup_file.h"
#include "compress/compress.h"
#include "compress/expand.h"
#include "compress/stream.h"

namespace pondrel::cli {

void PrintFailure(const std::string& message) {
    std::string line = "pondrelc: " + message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int RunReported(const std::string& input, const std::function<void()>& body) {
    try {
        body();
        return kExitDone;
    } catch (const ESetupFile& e) {
        // The message starts with the setup file's name.
        PrintFailure(e.what());
        return kExitRefused;
    } catch (const ERefusedPath& e) {
        PrintFailure(e.what());
        return kExitRefused;
    } catch (const EBadBlock& e) {
        PrintFailure(input + ": " + e.what());
        return kExitRefused;
    } catch (const ESourceTooLarge& e) {
        // The message starts with the source's name.
        PrintFailure(e.what());
        return kExitRefused;
    } catch (const StreamError& e) {
        // The message starts with the file's name.
        PrintFailure(e.what());
        return kExitFile;
    } catch (const std::bad_alloc&) {
        PrintFailure(input + ": out of memory");
        return kExitFile;
    } catch (const std::exception& e) {
        PrintFailure(input + ": " + e.what());
        return kExitFile;
    }
}

}  // namespace pondrel::cli
