#include "tuvrek/state_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "state_files.hpp"

namespace tuvrek {
namespace {

constexpr const char* kLockName = "lock";
// The new lock file on its way in place of one that can't be trusted. Locked while it is there, it
// lets one run at a time replace the lock file.
constexpr const char* kNextName = "lock.new";
constexpr mode_t kLockMode = 0600;
// Each round ends with the lock had, or starts again after another run changed the lock file; only
// the run folder's owner can change it, so a run of rounds that long means something is wrong.
constexpr int kRounds = 64;

using Kind = StateLockError::Kind;

StateLockError failed(int errnum) { return StateLockError{Kind::Failed, errnum}; }

// A file that only the effective user can have opened since it was made: theirs, and 0600.
bool trusted(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == kLockMode;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name in dir is still the file fd holds: the run that replaces a lock file renames it away.
Result<bool, int> still_there(int dir, const char* name, int fd) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return fail(errno);
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return fail(errno);
    }
    return same_file(held, named);
}

// Waits for flock when another run holds it, telling on_wait first.
Result<void, StateLockError> take(int fd, const std::function<void()>& on_wait) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return fail(failed(errno));
    if (on_wait) on_wait();
    // Not retried on EINTR: a signal while waiting is the caller's to act on.
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno == EINTR) return fail(StateLockError{Kind::Interrupted});
    return fail(failed(errno));
}

// The run folder, opened for the calls relative to it so that it can't be swapped meanwhile. In a
// folder that someone other than the effective user may write in, that someone could put their own
// file in place of the lock file, or take the lock file away while a run holds it.
Result<UniqueFd, StateLockError> open_run_folder() {
    const std::filesystem::path folder = run_folder();
    if (!folder.empty()) {
        if (auto made = make_folders(folder.string(), Links::Follow); !made) return fail(failed(made.error()));
    }
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(failed(errno));
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return fail(failed(errno));
    if (info.st_uid != ::geteuid()) return fail(StateLockError{Kind::NotOurs, 0, info.st_uid});
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(StateLockError{Kind::OpenToOthers});
    return dir;
}

enum class Found { Trusted, Missing, Untrusted };
struct LockFile {
    Found found;
    UniqueFd fd;  // Trusted: opened for reading and writing
};

// Looked at before it is opened: anything but a regular file (a FIFO that would block, a device that
// acts when opened, a link) is never opened, only replaced.
Result<LockFile, int> open_lock_file(int dir) {
    struct stat seen {};
    if (::fstatat(dir, kLockName, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return LockFile{Found::Missing, {}};
        return fail(errno);
    }
    if (!trusted(seen)) return LockFile{Found::Untrusted, {}};
    UniqueFd fd(::openat(dir, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return LockFile{Found::Missing, {}};
        if (errno == ELOOP) return LockFile{Found::Untrusted, {}};
        return fail(errno);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail(errno);
    if (!trusted(opened)) return LockFile{Found::Untrusted, {}};
    return LockFile{Found::Trusted, std::move(fd)};
}

// A new lock file, 0600 from the moment it exists. Nothing when another run made one first.
Result<UniqueFd, int> make_lock_file(int dir) {
    UniqueFd fd(::openat(dir, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode));
    if (!fd) {
        if (errno == EEXIST) return UniqueFd();
        return fail(errno);
    }
    // The umask may have taken bits off, and a file that isn't exactly 0600 is not trusted.
    if (::fchmod(fd.get(), kLockMode) != 0) return fail(errno);
    return fd;
}

// Puts a new lock file in place of one that can't be trusted. Two runs that both saw the old one
// must not both replace it: the second would put its file over the first one's, which a third run
// may hold by then, and two runs would hold two different locks. So one run at a time does it,
// holding the new file at its own name (lock.new) locked, and looks again before it renames it in
// place: renamed, it is the lock, already held. Gives nothing when the caller is to start again.
Result<UniqueFd, StateLockError> replace_lock_file(int dir, const std::function<void()>& on_wait) {
    // Only a run that holds it may rename or remove it: anything else there, put by hand, stays, and
    // is the error (a run that removed it could take away the name of another run's file).
    UniqueFd next(::openat(dir, kNextName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
    if (!next) return fail(failed(errno));
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return fail(failed(errno));
    // Made by a run of this program, perhaps one that ended before renaming it: its mode may then
    // have the umask's bits off.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return fail(failed(EEXIST));
    if (auto taken = take(next.get(), on_wait); !taken) return fail(taken.error());
    // Renamed into place or removed by the run that held it: start again.
    auto there = still_there(dir, kNextName, next.get());
    if (!there) return fail(failed(there.error()));
    if (!*there) return UniqueFd();
    if (::fchmod(next.get(), kLockMode) != 0) return fail(failed(errno));

    // Every change of the lock file is now this run's, so what it sees is what it replaces.
    auto give_up = [&](int error) -> Result<UniqueFd, StateLockError> {
        (void)::unlinkat(dir, kNextName, 0);
        if (error == 0) return UniqueFd();
        return fail(failed(error));
    };
    struct stat seen {};
    if (::fstatat(dir, kLockName, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        if (trusted(seen)) return give_up(0);  // replaced already by the run before
        if (!S_ISDIR(seen.st_mode)) {
            // Over a file, link, FIFO or socket in one step: the name is never free for another run.
            if (::renameat(dir, kNextName, dir, kLockName) != 0) return give_up(errno);
            return next;
        }
        // A folder goes only when empty.
        if (::unlinkat(dir, kLockName, AT_REMOVEDIR) != 0) return give_up(errno);
    } else if (errno != ENOENT) {
        return give_up(errno);
    }
    // The name is free, and a run that finds it so makes its own lock file: the first there stays.
    if (::renameat2(dir, kNextName, dir, kLockName, RENAME_NOREPLACE) != 0)
        return give_up(errno == EEXIST ? 0 : errno);
    return next;
}

}  // namespace

std::string state_lock_path() { return (run_folder() / kLockName).string(); }

Result<StateLock, StateLockError> lock_state(const std::function<void()>& on_wait) {
    auto dir = open_run_folder();
    if (!dir) return fail(dir.error());

    for (int round = 0; round < kRounds; ++round) {
        auto found = open_lock_file(dir->get());
        if (!found) return fail(failed(found.error()));
        UniqueFd fd;
        switch (found->found) {
            case Found::Trusted:
                fd = std::move(found->fd);
                break;
            case Found::Missing: {
                auto made = make_lock_file(dir->get());
                if (!made) return fail(failed(made.error()));
                fd = std::move(*made);
                break;
            }
            case Found::Untrusted: {
                auto replaced = replace_lock_file(dir->get(), on_wait);
                if (!replaced) return fail(replaced.error());
                if (*replaced) return StateLock(std::move(*replaced));
                continue;
            }
        }
        if (!fd) continue;
        if (auto taken = take(fd.get(), on_wait); !taken) return fail(taken.error());
        // The classic check: a run that replaced the file while this one waited left it holding a file
        // that is no longer the lock.
        auto there = still_there(dir->get(), kLockName, fd.get());
        if (!there) return fail(failed(there.error()));
        if (*there) return StateLock(std::move(fd));
    }
    return fail(failed(EAGAIN));
}

}  // namespace tuvrek
