#pragma once
// One change at a time: the lock every run that changes the machine or the state files holds.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "tuvrek/result.hpp"
#include "tuvrek/unique_fd.hpp"

namespace tuvrek {

struct StateLockError {
    enum class Kind {
        Interrupted,   // a signal ended the wait
        NotOurs,       // the run folder belongs to `owner`, not to the effective user
        OpenToOthers,  // its group or everyone may write in the run folder
        Failed,        // the run folder or the lock file can't be made, opened, replaced or locked
    };
    Kind kind = Kind::Failed;
    int errnum = 0;  // for Failed
    uid_t owner = 0;
};

// The exclusive lock that serialises every change to the machine and to the state files: flock on
// "lock" in the run folder (TUVREK_DISK_RUN_DIR or /run/tuvrek-disk, made 0755 whatever the umask).
// Only the effective user, when the run folder is theirs and no one else can write in it, can hold
// it: the lock file is theirs and 0600, so no other user can open it, let alone keep it locked.
// Held until the StateLock goes. Programs started meanwhile don't inherit it, so a daemon such as
// apfs-fuse never keeps it.
class StateLock {
private:
    explicit StateLock(UniqueFd fd) : fd_(std::move(fd)) {}
    friend Result<StateLock, StateLockError> lock_state(const std::function<void()>& on_wait);

    // Closing the only descriptor of the open file releases the lock.
    UniqueFd fd_;
};

// The lock file: "lock" in the run folder.
std::string state_lock_path();

// Waits until the lock is had; on_wait runs each time before it blocks because another run holds it.
// A lock file this run can't trust is replaced, never followed nor opened: a link, a FIFO, an empty
// folder, a file of another user, or one that others could have opened (0644, as an older version
// made it, and perhaps held open by anyone since). A folder with something in it is left alone, and
// the error is ENOTEMPTY; so is anything put by hand at "lock.new", where the replacement is made
// (ELOOP for a link, else EEXIST).
Result<StateLock, StateLockError> lock_state(const std::function<void()>& on_wait);

}  // namespace tuvrek
