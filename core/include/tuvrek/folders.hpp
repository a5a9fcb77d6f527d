#pragma once
// The mount folder: the default one under /mnt, whether a chosen one may be used, and making it.

#include <optional>
#include <string>
#include <string_view>

#include "tuvrek/drives.hpp"
#include "tuvrek/held_folder.hpp"
#include "tuvrek/planner.hpp"
#include "tuvrek/result.hpp"

namespace tuvrek {

struct FolderCheck {
    bool exists = false;  // false: nothing at the path yet, the mount creates it
};

// "/mnt/" and the partition's label as one component, cut to at most 255 bytes (the longest name a
// folder can have) at a character boundary.
std::string default_mount_folder(const Partition& partition);

// Takes the canonical form (canonical_folder). Refuses system folders through is_system_folder
// (folder-not-empty), a folder the kernel would now refuse (canonical_folder's refusals), and a folder
// that is no longer canonical (a symbolic link swapped in since it was resolved) with
// folder-not-a-folder; then whether something is there, mounted on, or in it.
Result<FolderCheck, PlanError> check_mount_folder(std::string_view canonical);

// Makes the folder and its missing parents one component at a time (openat/mkdirat from "/"), never
// following a symbolic link: one swapped in meanwhile fails the call (ELOOP/ENOTDIR). Folders it makes
// get mode 0755 whatever the umask. Gives the folder held open and whether its last component was made
// here, or the errno.
Result<HeldFolder, int> create_mount_folder(std::string_view canonical);
// The folder reached the same way with nothing made: a missing component fails the call (ENOENT), and
// so does a link, the last component included.
Result<HeldFolder, int> reach_folder(std::string_view canonical);

// Whether a filesystem is mounted on the held folder (what is held is then its root); nothing where the
// kernel can't tell (before Linux 5.8).
std::optional<bool> is_mounted_on(const HeldFolder& held);

// Whether something is mounted on the held folder now, wherever a folder renamed on the way has put it
// (the held folder had nothing mounted on it: it was checked before the mount).
bool has_mount_on(const HeldFolder& held);
// Whether the held folder's name, in the folder it is in, is a mount's root now: while mounted on, a
// folder can't be renamed away, so that name stays its own.
std::optional<bool> is_mounted_by_name(const HeldFolder& held);

// The held folder as the mount will find it, checked right before it: nothing mounted on it
// (folder-in-use), nothing in it (folder-not-empty).
Result<void, PlanError> check_held_folder(const HeldFolder& held);

// Whether a mount sits on the held folder at its canonical path now: a fresh walk reaches, through the
// same parent, the root of another filesystem on it. A mount that went elsewhere (the folder renamed
// away, another put in its place) is not one. Where the walk finds the held folder itself, the mount
// table has the last word: kept in a file (TUVREK_DISK_MOUNTINFO), it can say what the folders can't.
bool mount_landed(const HeldFolder& held, std::string_view canonical);

// Removes a folder made by this run through the folder it is in, while its name there still names it:
// one put in its place meanwhile is not ours to remove.
void remove_made_folder(const HeldFolder& held);

}  // namespace tuvrek
