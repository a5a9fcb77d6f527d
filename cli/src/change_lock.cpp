#include "change_lock.hpp"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "interruption.hpp"
#include "reply.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {
namespace {

constexpr std::string_view kNothingChanged = "Nothing was changed.";

void wake(int) {}

// While waiting for the lock, a timer ends the wait every tenth of a second (EINTR) for a look at
// whether this run was interrupted: a signal that comes just before the wait begins would otherwise
// be seen only once the other run is done.
class Wakeups {
public:
    void start() {
        if (started_) return;
        struct sigaction action {};
        action.sa_handler = wake;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        const itimerval every{{0, 100'000}, {0, 100'000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        started_ = true;
    }
    // The handler stays: one last tick on its way would otherwise end the run.
    ~Wakeups() {
        if (!started_) return;
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }

private:
    bool started_ = false;
};

// What is wrong, and what to do: the run stops before it changes anything.
CliError lock_error(const StateLockError& error) {
    const std::string lock = state_lock_path();
    const std::string folder = std::filesystem::path(lock).parent_path().string();
    std::string message = "Nothing was changed: ";
    switch (error.kind) {
        case StateLockError::Kind::NotOurs:
            if (error.owner == 0 && ::geteuid() != 0) {
                message += "only root can hold the lock " + lock + ". Run it as root, through sudo.";
            } else {
                message += folder + " belongs to another user (uid " + std::to_string(error.owner) +
                           "), who could hold the lock " + lock +
                           " for ever or take it away. Make the folder root's and writable by root alone "
                           "(`chown root:root`, `chmod 755`), then try again.";
            }
            break;
        case StateLockError::Kind::OpenToOthers:
            message += "others can write in " + folder + ", so they could hold the lock " + lock +
                       " for ever or take it away. Make the folder writable by root alone (`chmod 755`), then "
                       "try again.";
            break;
        case StateLockError::Kind::Failed:
        case StateLockError::Kind::Interrupted:
            message += "the lock " + lock + " can't be had (" + os_error_text(error.errnum) +
                       "). Run it as root, through sudo, with " + folder + " a folder that only root can write in.";
            break;
    }
    return cli_error("lock", std::move(message), 1);
}

}  // namespace

Result<void, CliError> ChangeLock::take() {
    if (held_) return {};
    Wakeups wakeups;
    bool told = false;
    auto on_wait = [&] {
        if (!told) print_line(true, "Waiting for another tuvrek-disk to finish…");
        told = true;
        wakeups.start();
    };
    for (;;) {
        if (interrupted()) return fail(interrupted_error(kNothingChanged));
        auto locked = lock_state(on_wait);
        if (locked) {
            held_.emplace(std::move(*locked));
            return {};
        }
        // A wakeup, or the signal looked at above.
        if (locked.error().kind == StateLockError::Kind::Interrupted) continue;
        return fail(lock_error(locked.error()));
    }
}

}  // namespace tuvrek
