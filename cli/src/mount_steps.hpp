#pragma once
// The steps of a mount on the machine: the questions, the packages the plan lacks, then the plan carried
// out.

#include <functional>
#include <string_view>
#include <vector>

#include "change_lock.hpp"
#include "tuvrek/cli_error.hpp"
#include "tuvrek/drives.hpp"
#include "tuvrek/planner.hpp"
#include "tuvrek/result.hpp"

namespace tuvrek {

// A partition's plan and what it was made from.
struct Planned {
    Partition partition;
    MountRequest request;
    MountPlan plan;
};

// The judgement before the questions (judge: find, plan, check), made without the lock. Another run may
// then be midway through a change (mounted, not yet recorded), so a refusal stands only once made
// again under the lock; the lock is let go again when that finds nothing to refuse.
Result<Planned, CliError> judge_before_questions(ChangeLock& lock,
                                                 const std::function<Result<Planned, CliError>()>& judge);
// The questions before a mount or a startup entry, all answered by --yes: accept an experimental
// write, then install the missing packages. They are asked before the lock is taken, so that no other
// run waits while a person answers. Under the lock the plan is made again (plan_again: the drives read
// and the folder checked anew); when it needs what wasn't agreed to, the lock is let go while the new
// questions are asked. Gives that last plan, the lock held.
Result<Planned, CliError> agree_then_lock(bool json, bool yes, ChangeLock& lock, Planned first,
                                          const std::function<Result<Planned, CliError>()>& plan_again);
// Installs the plan's missing packages, agreed to by then. Runs under the lock: it changes the machine.
Result<void, CliError> install_agreed_packages(bool json, const MountPlan& plan);
// Module, folder (checked again and made when missing), mount and record. Gives whether the mount is
// read/write: the kernel may keep a write mount read-only. A mount that landed although a signal cut
// its command short is recorded and counts as done.
Result<bool, CliError> execute_mount_plan(bool json, const MountPlan& plan);
void print_dry_run_plan(const MountPlan& plan);

}  // namespace tuvrek
