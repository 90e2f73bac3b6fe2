// uninstall.h: SETUP --uninstall of the Windows stub, and the registration of an installed setup
// with the user's list of installed programs (Settings' "Apps", the Control Panel's "Programs").
//
// Registration: after an install without --root (a staged tree is not registered), the setup
// program is copied beside its installed files, as "uninstall-NAME" (NAME: the setup file's
// name) in the install location, and registered for the current user under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KEY: DisplayName (the setup file's name
// without ".exe"), UninstallString ("COPY" --uninstall), QuietUninstallString ("COPY" --uninstall
// /S), InstallLocation, DisplayIcon, NoModify and NoRepair. The install location is the deepest
// folder that holds every target, or the first entry's folder when that is a drive's top folder
// or a folder of the system (Program Files, the profile, ...). KEY is "Pondrel.NAME.HASH": NAME as
// in DisplayName, HASH the first 8 hex digits of the SHA-256 of the install location in upper
// case, so that one setup installed to one place keeps one key across runs, and two setups of one
// name (say "setup.exe") installed to different places do not share one. A failed registration is
// told and the install stays (its exit status is that of the install). A setup with a name that
// the current folder places ("dir\file", "\dir\file") is not registered, and a progress line says
// so: an uninstall started from the list runs in a current folder of its own and would find none
// of those files (while it found them "already gone" and removed the registration).
//
// Contract of Uninstall: Linux's (installer/uninstall.h), with the question in a Yes/No box (`yes`,
// and /S, answer it); shortcuts are this setup's when their .lnk names the installed path; the
// folders never removed are the root and above it (with --root), else the drives' top folders,
// the current folder, and the known folders of the system and the user (the profile, AppData,
// Program Files, the five shortcut folders, ...) and what lies above them. Without --root it then
// removes the copy and the registration, when every file found as installed was removed: the
// copy that is itself running (started from the list of installed programs) cannot be removed
// while it runs, and is marked to be removed at the next restart (MoveFileEx), or, where this user
// may not do that, left with a line that says so.
#pragma once

#include <string>

#include "stub.h"

namespace pondrel::winstub {

// Registers an installed setup as above; `self` is the setup program's own file.
void Register(const std::string& self, const Plan& plan, Ui& ui);

// ReadPlan, whose refusals end in "nothing removed".
Plan ReadUninstallPlan(Stream& file, const Places& places);

// Returns kInstalled, kRefused (the question answered no) or kFailed (something could not be
// removed); throws before anything is removed as the Linux stub's does.
int Uninstall(Stream& file, const Plan& plan, const Places& places, Ui& ui, bool yes,
              const std::string& self);

}  // namespace pondrel::winstub
