// Carrying a mount plan out: the questions, the packages, then module, folder, mount and record.
#include "mount_steps.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "external_commands.hpp"
#include "interruption.hpp"
#include "reply.hpp"
#include "tuvrek/folder_path.hpp"
#include "tuvrek/folders.hpp"
#include "tuvrek/held_folder.hpp"
#include "tuvrek/mountinfo.hpp"
#include "tuvrek/ntfs_driver.hpp"
#include "tuvrek/process.hpp"
#include "tuvrek/records.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {

namespace {

constexpr std::string_view kFileVaultHint =
    "\nIf the volume is FileVault-encrypted, mount it read-only from a terminal (apfs-fuse asks for the "
    "password). If macOS is asleep or hibernated, shut it down fully first.";
constexpr std::string_view kNoNtfsDriverHint =
    "\nThis kernel has no NTFS driver (ntfs3 or ntfs), so Windows partitions can't be mounted until you start "
    "a kernel that has one.";

// The folder checked again right before the mount, after any installation or module load, and made
// when missing: what was checked before the questions may have changed meanwhile (a file written into
// it, a symbolic link swapped in). Reached without following a link and held from then on, so the mount
// lands on the folder checked here, whatever is renamed on the way to it meanwhile.
Result<HeldFolder, CliError> prepare_folder(const std::string& target) {
    auto checked = check_mount_folder(target);
    if (!checked) return fail(plan_error_message(checked.error()));
    auto held = create_mount_folder(target);
    if (!held) return fail(cli_error("mkdir", escape_controls(target) + ": " + os_error_text(held.error()), 5));
    if (auto usable = check_held_folder(*held); !usable) {
        if (held->made) remove_made_folder(*held);
        return fail(plan_error_message(usable.error()));
    }
    return std::move(held).value();
}

// The plan's command as it runs on the held folder: the folder named through its descriptor, and mount
// told not to make its arguments canonical, which would walk the path again.
std::vector<std::string> command_on_held_folder(const MountPlan& plan) {
    std::vector<std::string> argv = plan.command;
    std::replace(argv.begin(), argv.end(), plan.target, held_folder_path());
    if (argv.front() == "mount") argv.insert(argv.begin() + 1, "--no-canonicalize");
    return argv;
}

Result<void, CliError> load_module(bool json, const MountPlan& plan) {
    if (!plan.load_module) return {};
    auto loaded = run_command(json, {"modprobe", *plan.load_module}, true);
    if (loaded) return {};
    return fail(cli_error("module",
                          "The " + *plan.load_module + " driver didn't load (" + loaded.error() +
                              "). If it was just installed, restart once and try again.",
                          5));
}

CliError mount_failed_error(const MountPlan& plan, const std::string& reason) {
    std::string message = "Mounting " + escape_controls(plan.device) + " failed: " + reason;
    if (plan.filesystem == "APFS") message += kFileVaultHint;
    if (plan.filesystem == "NTFS" && !ntfs_driver()) message += kNoNtfsDriverHint;
    return cli_error("mount-failed", std::move(message), 5);
}

// The mount stands even when it can't be recorded, but then unmounting won't find the record.
void record_mount(const MountPlan& plan, bool created_dir) {
    std::vector<Record> records = read_mount_records();
    std::erase_if(records, [&](const Record& r) { return same_stored_folder(r.target, plan.target); });
    records.push_back(Record{plan.device, plan.target, created_dir});
    auto written = write_mount_records(records);
    if (!written) {
        print_warning(escape_controls(plan.device) + " is mounted at " + escape_controls(plan.target) +
                      ", but the mount couldn't be recorded in " +
                      records_path() + ": " + written.error());
        return;
    }
    for (const std::string& warning : *written) print_warning(warning);
}

// The usual reason the kernel keeps a volume of this filesystem from writing; its log tells the real one.
std::string_view usual_read_only_cause(const MountPlan& plan) {
    if (plan.filesystem == "NTFS") {
        return " (a Windows volume left hibernated or with Fast Startup on is the usual case)";
    }
    if (plan.filesystem == "exFAT" || plan.filesystem == "FAT") {
        return " (a volume that wasn't cleanly removed is the usual case)";
    }
    return "";
}

// Any filesystem asked for writing may come up read-only (a journaled HFS+ volume, a Windows volume
// left hibernated, one with errors), and mount still succeeds: only the kernel's table tells.
bool kept_read_only(const MountPlan& plan) {
    auto entry = mount_at(plan.target);
    if (!entry || !entry->read_only()) return false;
    if (plan.may_fall_back_to_read_only) {
        print_warning(escape_controls(plan.device) +
                      " was mounted read-only: its journal is on. Turn it off in macOS with "
                      "`diskutil disableJournal`, then mount it again.");
    } else {
        print_warning(escape_controls(plan.device) + " was mounted read-only: the kernel kept it from writing, and `dmesg` says why" +
                      std::string(usual_read_only_cause(plan)) + ".");
    }
    return true;
}

// What the person running a mount agreed to, or --yes for all.
struct Consent {
    bool yes = false;
    bool experimental_write = false;
    std::vector<std::string> packages;

    bool covers_write(const MountPlan& plan) const { return yes || !plan.experimental || experimental_write; }
    bool covers_packages(const MountPlan& plan) const {
        return yes || std::all_of(plan.missing_packages.begin(), plan.missing_packages.end(), [&](const auto& name) {
                   return std::find(packages.begin(), packages.end(), name) != packages.end();
               });
    }
    bool covers(const MountPlan& plan) const { return covers_write(plan) && covers_packages(plan); }
};

// Asks what the plan needs and the consent doesn't cover yet: an experimental write, then the
// missing packages. Standard input that is not a terminal answers no.
Result<void, CliError> ask(bool json, const MountPlan& plan, Consent& consent) {
    if (!consent.covers_write(plan)) {
        if (const std::string* warning = experimental_warning(plan)) print_warning(*warning);
        if (!confirm("Mount it read/write anyway?")) return fail(not_confirmed_error());
        consent.experimental_write = true;
    }
    if (!consent.covers_packages(plan)) {
        const std::string joined = join(plan.missing_packages, " ");
        print_line(json, "Mounting this needs packages that aren't installed: " + joined);
        if (!confirm("Install them now?")) {
            return fail(needs_packages_error(
                plan.missing_packages, "Not mounted: it needs " + joined + ". Install them with `sudo pacman -S " +
                                           joined + "`, or run again and answer yes."));
        }
        consent.packages = plan.missing_packages;
    }
    return {};
}

Result<void, CliError> install_missing_packages(bool json, const std::vector<std::string>& packages) {
    std::vector<std::string> argv{"pacman", "-S", "--needed", "--noconfirm"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    // pacman talks to the terminal itself: its progress and questions are its own.
    auto ran = run_command(json, argv, false);
    if (!ran)
        return fail(needs_packages_error(packages, "Installing " + join(packages, " ") + " failed: " + ran.error()));
    return {};
}

}  // namespace

Result<Planned, CliError> judge_before_questions(ChangeLock& lock,
                                                 const std::function<Result<Planned, CliError>()>& judge) {
    auto first = judge();
    if (first) return first;
    // Nothing is changed on a refusal: one that can't be judged again stands as it is.
    if (!lock.take()) return first;
    auto again = judge();
    if (again) lock.release();
    return again;
}

Result<Planned, CliError> agree_then_lock(bool json, bool yes, ChangeLock& lock, Planned first,
                                          const std::function<Result<Planned, CliError>()>& plan_again) {
    Consent consent{.yes = yes};
    Planned planned = std::move(first);
    for (;;) {
        if (auto asked = ask(json, planned.plan, consent); !asked) return fail(std::move(asked).error());
        if (auto taken = lock.take(); !taken) return fail(std::move(taken).error());
        auto again = plan_again();
        if (!again) return fail(std::move(again).error());
        if (consent.covers(again->plan)) return std::move(*again);
        lock.release();
        planned = std::move(*again);
    }
}

Result<void, CliError> install_agreed_packages(bool json, const MountPlan& plan) {
    if (plan.missing_packages.empty()) return {};
    return install_missing_packages(json, plan.missing_packages);
}

Result<bool, CliError> execute_mount_plan(bool json, const MountPlan& plan) {
    if (auto loaded = load_module(json, plan); !loaded) return fail(std::move(loaded).error());
    if (auto stop = stop_if_interrupted("Nothing was mounted."); !stop) return fail(std::move(stop).error());

    auto folder = prepare_folder(plan.target);
    if (!folder) return fail(std::move(folder).error());
    const HeldFolder& held = *folder;

    // Echoed as planned: the same folder, named as the person knows it.
    auto mounted = run_command_in(json, held.folder.get(), command_on_held_folder(plan), plan.command, true);
    // A command that ended well may still have mounted elsewhere (the folder renamed away before it ran),
    // and one ended by a signal may have mounted after all: only the folder itself tells.
    const bool landed = (mounted || interrupted()) && mount_landed(held, plan.target);
    if (!landed) {
        // On the folder checked, whose path a folder renamed on the way has sent elsewhere: it comes off
        // again, through what is held, so that nothing stands where no one asked for it, unrecorded.
        if (has_mount_on(held)) {
            (void)run_command_in(json, held.folder.get(), {"umount", "--no-canonicalize", held_folder_path()},
                                 {"umount", plan.target}, true);
        }
        if (held.made) remove_made_folder(held);
        if (!mounted) return fail(mount_failed_error(plan, mounted.error()));
        // The volume had no part in it: no hint about it.
        return fail(cli_error("mount-failed",
                              "Mounting " + escape_controls(plan.device) + " failed: " + plan.command.front() +
                                  " ended without an error, but nothing is mounted at " +
                                  escape_controls(plan.target) + ".",
                              5));
    }

    record_mount(plan, held.made);
    return plan.read_write && !kept_read_only(plan);
}

void print_dry_run_plan(const MountPlan& plan) {
    if (!plan.missing_packages.empty())
        print_line(false, "sudo pacman -S --needed " + join(plan.missing_packages, " "));
    if (plan.load_module) print_line(false, "sudo modprobe " + *plan.load_module);
    // One line each, whatever the folder holds.
    print_line(false, escape_controls("sudo mkdir -p " + shell_join({plan.target})));
    print_line(false, escape_controls("sudo " + shell_join(plan.command)));
}

}  // namespace tuvrek
