// uninstall.h: SETUP --uninstall of the Linux stub: removing what an install of this setup put in
// place, where it is still as the install left it.
//
// Contract of Uninstall: the question "Remove the files, shortcuts and folders that SETUP
// installed?" is asked first (on the terminal; `yes` answers it, and without a terminal it must),
// before the setup file's blocks are read. Then everything is decided before anything is removed
// (installed_files.h): a damaged setup file, a link below the root on the way to a target or a
// shortcut, or a target that cannot be read refuses the whole run with nothing removed. Then, in
// entry order, every file that holds what the install left there is removed (a changed one stays,
// with a notice; a missing one is counted); then every shortcut that is this setup's (a desktop
// entry with exactly the text an install writes for it; another stays, with a notice); then the
// folders of the targets and shortcuts that are now empty, from the deepest up: with a root never
// the root or anything above it, without one never the home, the current folder, the shortcut
// folders, a folder directly below "/", the standard system folders (/usr/bin, /usr/local/share,
// /var/lib, ...) or anything above them. A file or shortcut that cannot be removed is told and
// the run goes on; it ends with kFailed.
#pragma once

#include <string>

#include "compress/stream.h"
#include "installer/install.h"

namespace pondrel::installer {

// ReadPlan, whose refusals end in "nothing removed".
Plan ReadUninstallPlan(Stream& file, const Places& places);

// Returns kInstalled when everything that was found as installed is gone, kFailed when something
// could not be removed; throws ERefused (the question declined or not asked), ESetupFile,
// ERefusedPath or StreamError before anything is removed.
int Uninstall(Stream& file, const Plan& plan, const Places& places, Console& console, bool yes,
              const std::string& setup_name);

}  // namespace pondrel::installer
