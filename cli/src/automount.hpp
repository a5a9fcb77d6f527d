#pragma once
// automount add|remove|list|run: the startup mounts of automount.toml.

#include <string>

#include "change_lock.hpp"
#include "cli.hpp"
#include "tuvrek/cli_error.hpp"
#include "tuvrek/result.hpp"

namespace tuvrek {

// Asks its questions first, then takes the lock and holds it to the end.
Result<void, CliError> run_automount_add(bool json, const MountArgs& args, ChangeLock& lock);
Result<void, CliError> run_automount_remove(bool json, const std::string& target);
Result<void, CliError> run_automount_list(bool json);
Result<void, CliError> run_automount_run(bool json);

}  // namespace tuvrek
