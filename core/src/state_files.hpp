#pragma once
// The state files and their folders. A file is replaced whole: the content goes to a new temporary
// file beside it, is flushed to disk and renamed over the old one, so a crash, a full disk or another
// run writing at the same time leaves the old file or a new one, never a cut or mixed one. Files are
// 0644 and folders 0755 whatever the umask: root writes them, everyone reads them, no one else
// changes them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuvrek/held_folder.hpp"
#include "tuvrek/result.hpp"

namespace tuvrek {

// TUVREK_DISK_RUN_DIR when it is set (to any value), else /run/tuvrek-disk: mounts.json and the lock.
std::filesystem::path run_folder();

enum class Links { Follow, Refuse };
enum class Missing { Make, Fail };

// mkdir -p, one component at a time from "/" (or the working folder for a relative path); each folder
// made gets mode 0755 whatever the umask. With Links::Refuse a symbolic link on the way fails the call
// (ELOOP or ENOTDIR); with Missing::Fail nothing is made, and a missing component fails it (ENOENT).
// Gives the last folder held open, with the folder it is in and whether it was made here, or the errno.
Result<HeldFolder, int> make_folders(std::string_view folder, Links links, Missing missing = Missing::Make);

struct ReplaceError {
    enum class Step { Write, Rename };
    Step step;              // Write: the temporary file failed; Rename: putting it in place did
    int errnum;
    std::string temporary;  // the temporary file's path, for the message of a failed write
};

struct Replaced {
    // The errno of flushing the folder after the rename, 0 when it was flushed. The new file is in
    // place and read from now on either way; only a power loss before the kernel writes the folder
    // could bring the old one back, which is worth a warning, not a failure.
    int folder_not_flushed = 0;
};

// The temporary file is `temporary` followed by a unique suffix, created exclusively (never through
// a symbolic link or over a file that is there), so it must name a file in the folder of path: a
// rename never crosses filesystems. After a failure no temporary file of ours is left.
Result<Replaced, ReplaceError> replace_file(const std::string& path, const std::string& temporary,
                                            std::string_view content);

// The warning for a file replaced whose folder couldn't be flushed.
std::string folder_not_flushed_warning(std::string_view path, int errnum);

// The bytes of the state file at path, never read through a link: nothing when there is no file, or
// something other than a file or folder (a link, a pipe) that a rename replaces without reading it.
Result<std::optional<std::string>, int> read_state_file(const std::string& path);

// A new file `prefix` followed by a unique suffix, made and flushed as the temporary files are, holding
// content: gives its path, or the errno (and then leaves nothing).
Result<std::string, int> write_new_file(const std::string& prefix, std::string_view content);

}  // namespace tuvrek
