#pragma once
// A folder reached from "/" one component at a time, never through a symbolic link, and held open. Its
// path may lead elsewhere a moment later (a folder on the way renamed, or swapped for a link, by whoever
// may write there); what is held stays the folder that was reached, so a check of it and a command run
// in it concern the same folder.

#include <string>

#include "tuvrek/unique_fd.hpp"

namespace tuvrek {

struct HeldFolder {
    UniqueFd parent;    // the folder it is in (O_PATH): it is removed through this one, by name
    UniqueFd folder;    // the folder itself; the root of what is mounted on it, if anything is
    std::string name;   // its last component; empty for "/"
    bool made = false;  // made by the walk that reached it
};

}  // namespace tuvrek
