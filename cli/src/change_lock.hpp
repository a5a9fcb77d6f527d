#pragma once
// One change at a time: every run that changes the machine or the state files holds the state lock
// from before it reads the drives for the last time to its reply, so check, mount and record are one
// step for the others. No run holds it while a person answers a question.

#include <optional>

#include "tuvrek/cli_error.hpp"
#include "tuvrek/result.hpp"
#include "tuvrek/state_lock.hpp"

namespace tuvrek {

// The lock of one run. Once taken it is held until the ChangeLock goes (main keeps it to its end, so
// that the reply, a failure's too, is printed under it), unless let go for a question.
class ChangeLock {
public:
    // Waits for it, saying so in one line on standard error when another run holds it. A run that
    // can't hold it changes nothing: the error is code "lock", telling what is wrong and what to
    // do, or the interruption of the wait.
    Result<void, CliError> take();
    // For a question: no other run waits for a person to answer.
    void release() { held_.reset(); }

private:
    std::optional<StateLock> held_;
};

}  // namespace tuvrek
