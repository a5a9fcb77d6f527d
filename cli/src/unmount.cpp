// unmount: detach a mounted partition, explain a busy one, and remove the folder this system made for it.
#include "unmount.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "external_commands.hpp"
#include "interruption.hpp"
#include "partition_arg.hpp"
#include "reply.hpp"
#include "tuvrek/folder_path.hpp"
#include "tuvrek/folders.hpp"
#include "tuvrek/held_folder.hpp"
#include "tuvrek/guards.hpp"
#include "tuvrek/mountinfo.hpp"
#include "tuvrek/planner.hpp"
#include "tuvrek/process.hpp"
#include "tuvrek/records.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {
namespace {

constexpr std::string_view kNothingUnmounted = "Nothing was unmounted.";

// A folder argument as the kernel will take it: relative to the working folder, then canonical, so
// "cd / && tuvrek-disk unmount ." names "/" and is refused like it.
Result<std::string, CliError> folder_target(std::string_view argument) {
    std::string absolute(argument);
    if (argument.front() != '/') {
        std::error_code error;
        const std::filesystem::path working = std::filesystem::current_path(error);
        if (error) return fail(plan_error_message(PlanError{PlanError::Kind::FolderNotAbsolute}));
        absolute = working.string() + "/" + absolute;
    }
    auto folder = canonical_folder(absolute);
    if (!folder) return fail(plan_error_message(folder.error().plan_error()));
    return std::move(folder).value();
}

// What an unmount takes: a folder, and the partition when it was named by its device.
struct UnmountTarget {
    std::string folder;
    std::optional<std::string> device;
};

// A partition's first mount point, as the kernel reports it.
Result<UnmountTarget, CliError> partition_target(std::string_view argument) {
    auto partition = find_partition_arg(argument);
    if (!partition) return fail(std::move(partition).error());
    if (partition->mountpoints.empty())
        return fail(cli_error("not-mounted", escape_controls(argument) + " isn't mounted.", 1));
    return UnmountTarget{partition->mountpoints.front(), partition->path};
}

Result<UnmountTarget, CliError> folder_only(std::string_view argument) {
    auto folder = folder_target(argument);
    if (!folder) return fail(std::move(folder).error());
    return UnmountTarget{std::move(folder).value(), std::nullopt};
}

Result<UnmountTarget, CliError> derive_target(const std::string& argument) {
    // umount would read a leading "-" as an option: "--all" would detach every filesystem. Nor is an
    // empty argument a folder (joined to the working folder it would name that).
    if (argument.empty() || argument.starts_with('-'))
        return fail(plan_error_message(PlanError{PlanError::Kind::FolderNotAbsolute}));
    auto target = argument.starts_with("/dev/") ? partition_target(argument) : folder_only(argument);
    if (!target) return target;
    // [SWAP] is a partition's mount point too, in lsblk's words.
    if (is_system_folder(target->folder) || has_system_mountpoint(std::span(&target->folder, 1)))
        return fail(cli_error("system-partition", escape_controls(argument) + " is part of the running system.", 3));
    return target;
}

// Whether something other than the partition's own mount is the one on top at its folder, which umount
// would take instead (a user's FUSE mount put over a folder of theirs, say). Its own is its device's, or,
// for a FUSE program such as apfs-fuse, the one this system recorded there.
bool covered_by_another(const std::string& device, const std::string& folder) {
    const auto top = mount_at(folder);
    if (!top || top->source == device) return false;
    if (!top->fs_type.starts_with("fuse")) return true;
    const std::vector<Record> records = read_mount_records();
    return std::none_of(records.begin(), records.end(), [&](const Record& r) {
        return r.device == device && same_stored_folder(r.target, folder);
    });
}

// What lsof says about the holders of the target, ready to append to the busy message.
std::string busy_suffix(const std::string& target) {
    auto lsof = run_process({"lsof", "+f", "--", target},
                            SpawnOptions{.in = Stream::Null, .out = Stream::Capture, .err = Stream::Capture});
    if (!lsof) return "\nInstall lsof to see what's using it.";
    std::string users = trim_white_space(lossy_utf8(lsof->out));
    if (users.empty()) return "";
    return "\n\nUsing it:\n" + users;
}

CliError unmount_failed_error(const std::string& target, const std::string& reason) {
    if (reason.find("busy") != std::string::npos)
        return cli_error("busy",
                         escape_controls(target) +
                             " is in use. Close the terminals, file managers and programs using it and try "
                             "again, or use --lazy to detach it as soon as they're done." +
                             busy_suffix(target),
                         5);
    return cli_error("unmount-failed", "Unmounting " + escape_controls(target) + " failed: " + reason, 5);
}

// The unmount stands whatever happens to the record or the folder. The folder goes through the
// folder it is in, held since before umount: its path may lead elsewhere by now.
void forget_mount(const std::string& target, const HeldFolder& held) {
    // A mount still there, one the unmounted one was put over, keeps its record and its folder.
    if (is_mounted_by_name(held).value_or(false) || !mounts_at(target).empty()) return;
    auto taken = take_record(target);
    if (!taken) {
        print_warning(escape_controls(target) + " is unmounted, but its record in " + records_path() +
                      " couldn't be taken out: " + taken.error());
        return;
    }
    for (const std::string& warning : taken->warnings) print_warning(warning);
    if (taken->record && taken->record->created_dir)
        (void)::unlinkat(held.parent.get(), held.name.c_str(), AT_REMOVEDIR);
}

// umount given exactly the folder that was checked, by a path through what is held: any other path
// (a relative name too, which it makes absolute) it walks again, and a folder on the way swapped for a
// link could lead it to another mount. With a mount on the folder (or where the kernel can't tell), its
// name in the folder it is in, which can't be renamed or replaced while the mount is there; with none,
// the folder itself, so a link put in its place is never followed. Shown as the person typed it.
Result<void, std::string> run_umount(bool json, const std::string& target, HeldFolder& held, bool lazy) {
    const bool mounted = is_mounted_on(held).value_or(true);
    // Held open, the root of the mount would keep it busy.
    if (mounted) held.folder.reset();
    std::vector<std::string> argv{"umount", "--no-canonicalize"};
    std::vector<std::string> shown{"umount"};
    if (lazy) {
        argv.push_back("-l");
        shown.push_back("-l");
    }
    argv.push_back(mounted ? held_folder_path(held.name) : held_folder_path());
    shown.push_back(target);
    return run_command_in(json, mounted ? held.parent.get() : held.folder.get(), argv, shown, true);
}

}  // namespace

Result<void, CliError> run_unmount(bool json, const std::string& argument, bool lazy) {
    auto derived = derive_target(argument);
    if (!derived) return fail(unless_interrupted(std::move(derived).error(), kNothingUnmounted));
    // Kept in the result, not moved out: g++ 12 at -O3 wrongly warns that such a string may be uninitialized.
    const std::string& target = derived->folder;
    if (derived->device && covered_by_another(*derived->device, target)) {
        return fail(cli_error("unmount-failed",
                              "Unmounting " + escape_controls(*derived->device) + " failed: something else is mounted "
                              "over it at " + escape_controls(target) + ". Unmount that first, with `tuvrek-disk "
                              "unmount " + escape_controls(target) + "`.",
                              5));
    }

    if (auto stop = stop_if_interrupted(kNothingUnmounted); !stop) return stop;
    const std::size_t mounted_before = mounts_at(target).size();
    // A folder, not a link, reached without following one: what umount is given is what was checked.
    auto held = reach_folder(target);
    if (!held) {
        return fail(cli_error("unmount-failed",
                              "Unmounting " + escape_controls(target) + " failed: " + os_error_text(held.error()), 5));
    }
    // The table is read by the path, which a folder renamed on the way may send elsewhere meanwhile; the
    // folder's name in the folder it is in can't be renamed while mounted on, and the kernel tells too.
    const bool mounted_by_name = is_mounted_by_name(*held).value_or(false);
    const bool was_mounted = mounted_before > 0 || mounted_by_name;
    auto unmounted = run_umount(json, target, *held, lazy);
    // Done only when a mount at the target went: a signal may end umount after the kernel let go, and
    // an umount that ended well may have let go of nothing there.
    const bool let_go = mounts_at(target).size() < mounted_before ||
                        (mounted_by_name && !is_mounted_by_name(*held).value_or(true));
    const bool landed = (unmounted || interrupted()) && let_go;
    if (!landed) {
        if (interrupted() && !was_mounted) return fail(interrupted_error(kNothingUnmounted));
        const std::string shown = escape_controls(target);
        if (interrupted()) return fail(interrupted_error(shown + " is still mounted."));
        if (!unmounted) return fail(unmount_failed_error(target, unmounted.error()));
        const std::string left = was_mounted ? shown + " is still mounted" : "nothing was mounted there";
        return fail(cli_error("unmount-failed",
                              "Unmounting " + shown + " failed: umount ended without an error, but " + left + ".", 5));
    }

    forget_mount(target, *held);
    const std::string message = "Unmounted " + escape_controls(target) + ".";
    if (auto stop = stop_if_interrupted(message); !stop) return stop;
    print_success(json, message, nlohmann::json{{"target", target}});
    return {};
}

}  // namespace tuvrek
