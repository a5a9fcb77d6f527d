#pragma once
// Which NTFS driver the running kernel has: some kernels ship ntfs3, others a read/write driver of their
// own named ntfs, some neither.

#include <optional>
#include <string>

namespace tuvrek {

// "ntfs3" where the kernel has it, else "ntfs" where it has that; nothing where it has neither. The
// kernel has a filesystem type when it is registered (TUVREK_DISK_FILESYSTEMS or /proc/filesystems),
// its module is loaded (TUVREK_DISK_SYS_MODULE_DIR or /sys/module), or it is a module of the running
// kernel (TUVREK_MODULES_DIR or /usr/lib/modules).
std::optional<std::string> ntfs_driver();

}  // namespace tuvrek
