// folder_input.h: an INPUT line that names a whole folder or a file mask.
//
// An INPUT value that names no file is a folder INPUT when it ends in a separator of this system
// ('/', and on Windows also '\'): every file below that folder, at every depth, is included. It
// is a mask INPUT when its last part (after the last separator) holds '*' or '?': every file of
// the folder before it (the current folder when there is none) whose name matches the mask
// (builder/file_mask.h) is included, without sub-folders. A value that names an existing file is
// always that one file, whatever characters it holds.
//
// What is included, and what is not:
//  - regular files, names beginning with "." too;
//  - a link to a file: followed; the file it leads to is included under the link's own name;
//  - a link to a folder: never followed (so that no walk is endless and nothing outside the folder
//    comes in unasked); named in `left_out` for a folder INPUT, left out without a word by a mask
//    (a mask picks files, and a folder is none);
//  - anything else (a link that leads nowhere, a pipe, a device, a socket): named in `left_out`.
// The files are sorted by their relative path ('/' between its parts), byte by byte, so that the
// same folder always gives the same order, whatever order the file system lists it in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pondrel {

// Whether an INPUT value is written as a folder or a mask (see above).
bool IsFolderInput(std::string_view value);

struct FolderListing {
    bool found = false;  // the folder exists (and is one)
    // The files, relative to the folder, '/' between parts, sorted byte by byte.
    std::vector<std::string> files;
    struct LeftOut {
        std::string path;     // the input path
        bool link_to_folder;  // else no file
    };
    std::vector<LeftOut> left_out;        // in walk order: each folder in name order
    std::vector<std::string> unreadable;  // folders that could not be listed
    bool given_up = false;                // `give_up` ended the walk: the lists are incomplete
};

// Lists the files of a folder or mask INPUT value. Never throws for a file system fault: a
// folder that cannot be listed is named in `unreadable`. `give_up`, when given, is asked before
// each folder and every 1024 entries of one; once it answers true, the walk ends there.
FolderListing ListFolderInput(const std::string& value, const std::function<bool()>& give_up = {});

// The input path of `relative` (from `files`) for the INPUT value: the value's folder followed
// by `relative`, its parts joined by the value's own last separator.
std::string FolderInputPath(const std::string& value, const std::string& relative);

}  // namespace pondrel
