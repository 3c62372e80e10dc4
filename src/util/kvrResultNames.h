#pragma once
// Checks on the names of result files, for a program to make before its work
// (the checks kvrResultFileSet makes when it puts the files in place), and the
// removal of files of a result that a run no longer writes.

#include <string>
#include <vector>

namespace kvr {

// True when the save name `name` (the prefix of a run's result files) has a
// file name of its own: not empty, not ending in "/", its last component
// neither "." nor "..", nor one of the extensions a transformation writer
// replaces or keeps (".aff", ".mtx", ".mat", ".matrix", any case) alone.
// Results under such a name would be hidden files named by their extensions
// alone ("out/" writes out/.AFF and out/.nii.gz).
bool SaveNameHasFileName(const std::string& name);
// SaveNameHasFileName, or false after the line "error: the save name "NAME"
// has no file name: its results would be hidden files named by their
// extensions alone; give one, as "SUGGESTION"", for a program to refuse
// before its work.
bool CheckSaveName(const std::string& name);

// The check a result file set makes on each final name: false, after an
// "error: " line, when `name` is an existing folder or special file
// ("error: NAME is not a regular file") or the same file (device and inode)
// as one of `inputs` ("error: the result file NAME is the input image INPUT;
// nothing written"). A missing name or a link passes.
bool ResultNameFits(const std::string& name, const std::vector<std::string>& inputs);

// ResultNameFits for every name, and first that the folder it lies in (the
// current one for a name without a folder) exists, is a folder and can be
// written in: "error: cannot write the result NAME: the folder DIR does not
// exist" (or "is not a folder", or the system's reason). False after one
// "error: " line for the first name that fails, so that a run is refused
// before it starts rather than after.
bool CheckResultNames(const std::vector<std::string>& names, const std::vector<std::string>& inputs);

// Removes each of `names` that is a regular file or a link (a file of the
// result an earlier run wrote that this run does not write), for a caller to
// call once its own files are in place. A missing name, a folder, a special
// file and one of `inputs` are left as they are; a file that cannot be removed
// gives a "warning: " line.
void RemoveStaleResults(const std::vector<std::string>& names, const std::vector<std::string>& inputs);

}  // namespace kvr
