// Opening files of the archive for a request, never one outside its root.
// The relative path is checked word by word first (no empty, "." or ".."
// component, no byte below 0x20, no backslash); then it is opened beneath
// the root's directory descriptor with openat2 (RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS: no symbolic link is followed, not even one that
// points inside), or, on a kernel without openat2, one component at a time
// with O_NOFOLLOW; and the opened file's real path must still lie under the
// root's real path. Any thread.
#pragma once

#include <string>

namespace web {

// True when `relative` ("cam/2025-01-01/cam-20250101-120000.mp4") passes
// the word-by-word check.
bool IsCleanRelativePath(const std::string& relative);

// An open descriptor (O_RDONLY, O_CLOEXEC) of `relative` beneath `root`,
// which must be a regular file (or a directory with `directory`); -1 with
// errno (ENOENT, ELOOP for a link, EXDEV for an escape, EINVAL for a path
// that fails the check) otherwise. The caller owns the descriptor.
int OpenBeneath(const std::string& root, const std::string& relative, bool directory);

}  // namespace web
