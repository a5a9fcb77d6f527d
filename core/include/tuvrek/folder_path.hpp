#pragma once
// A folder in the one form that every guard, record, check and command compares.

#include <string>
#include <string_view>

#include "tuvrek/planner.hpp"
#include "tuvrek/result.hpp"

namespace tuvrek {

// Why a typed folder can't be taken: what the kernel (or mkdir -p) would refuse on the way, or a name
// that couldn't be told or recorded as it is.
struct FolderRefusal {
    enum class Kind {
        DanglingLink,       // a link on the way leads to nothing (the kernel's ENOENT)
        BelowANonFolder,    // a file followed by "/", "." or "..": nothing is below it (ENOTDIR)
        LinkLoop,           // more links than the kernel follows (ELOOP)
        NameTooLong,        // a component over 255 bytes (ENAMETOOLONG)
        PathTooLong,        // the folder over 4095 bytes (ENAMETOOLONG)
        NotUtf8,            // the folder's name isn't valid UTF-8
    };
    Kind kind;

    // The folder's refusal as the commands and the window give it: folder-not-a-folder, with a message
    // of its own where the code's usual one would not say what is wrong.
    PlanError plan_error() const;
};

// The one form of a typed folder: ".", "..", repeated and trailing "/" taken away and the symbolic links
// in the part that exists resolved, as the kernel walks them ("/mnt/link/../x" goes through link's
// target first). Past the part that exists the path is taken as mkdir -p would make it. Whatever the
// kernel would refuse on the way is refused here, before anything is made. A component the caller may
// not examine (or with a NUL byte, which a C call would cut) ends the walk and the rest is kept as typed:
// a root run, which resolves again, decides. Text that isn't absolute (or is empty) comes back
// unchanged, for the callers' own folder-not-absolute.
Result<std::string, FolderRefusal> canonical_folder(std::string_view folder);

// A stored folder (a record's or a startup entry's target) in the form it is compared by: ".", "..",
// repeated and trailing "/" taken as text, without touching the disk. A link made since the folder was
// stored must not change which record or entry it names.
std::string lexical_folder(std::string_view folder);
bool same_stored_folder(std::string_view a, std::string_view b);

// A folder of the running system or of the kernel, in canonical form: the folders of SYSTEM_FOLDERS
// ("/", "/usr", "/var", "/efi", "/boot", "/home", "/boot/efi"), the kernel's own mounts /proc, /sys, /dev,
// /run themselves, and anything below /proc, /sys and /dev (their virtual filesystems). Each is compared
// as named and as it resolves, so a system folder that is a link (/home -> /var/home) is refused where
// it leads too. Tests name a root of their own to look these folders up in.
bool is_system_folder(std::string_view canonical, std::string_view root = "/");

}  // namespace tuvrek
