#include "tuvrek/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "dir_handle.hpp"
#include "state_files.hpp"
#include "tuvrek/folder_path.hpp"
#include "tuvrek/listing.hpp"
#include "tuvrek/mountinfo.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {
namespace {

// The longest name a folder can have (NAME_MAX), in bytes.
constexpr std::size_t kMaxName = 255;

// Cut after the last whole character that fits: a cut inside a UTF-8 sequence would leave a broken one.
void cut_to_name_length(std::string& name) {
    if (name.size() <= kMaxName) return;
    std::size_t end = kMaxName;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
}

// A label as one path component: blanks become "-", separators and punctuation are dropped.
std::string sanitise_label(std::string_view label) {
    const std::string text = lossy_utf8(label);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        if (is_white_space(c)) {
            out += '-';
        } else if (c == '-' || c == '_' || c == '.' || is_alphanumeric(c)) {
            out.append(text, start, i - start);
        }
    }
    const std::size_t first = out.find_first_not_of('.');
    if (first == std::string::npos) return {};
    out.erase(0, first);
    cut_to_name_length(out);
    out.erase(out.find_last_not_of('.') + 1);  // a cut may end on a dot, which the rule above removes
    return out;
}

Failure<PlanError> refuse(PlanError::Kind kind) { return fail(PlanError{kind, {}, {}}); }

bool is_absolute_path(std::string_view path) { return path.starts_with('/') && !holds_nul(path); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether what name names in dir is a filesystem's root, mounted there; nothing when the kernel can't
// tell (before Linux 5.8). Its cached attributes do: a FUSE program that is gone can't answer.
std::optional<bool> is_mount_root_at(int dir, const char* name, int flags) {
    struct statx info {};
    flags |= AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    if (::statx(dir, name, flags, STATX_TYPE, &info) != 0) return std::nullopt;
    if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return std::nullopt;
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::optional<bool> is_mount_root(int folder) { return is_mount_root_at(folder, "", AT_EMPTY_PATH); }

bool is_folder_empty(DIR* listing) {
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) return errno == 0;  // an error reading counts as not empty
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
    }
}

}  // namespace

std::string default_mount_folder(const Partition& partition) {
    std::string name = sanitise_label(partition_display_label(partition));
    if (name.empty()) {
        name = partition.name;
        cut_to_name_length(name);
    }
    return "/mnt/" + name;
}

Result<FolderCheck, PlanError> check_mount_folder(std::string_view canonical) {
    using E = PlanError::Kind;

    if (canonical.empty() || canonical.front() != '/') return refuse(E::FolderNotAbsolute);

    // Resolved again: a system folder is refused however it is spelled or wherever a link now leads.
    auto resolved = canonical_folder(canonical);
    if (!resolved) return fail(resolved.error().plan_error());
    if (is_system_folder(*resolved)) return refuse(E::FolderNotEmpty);
    // A link swapped in since the caller resolved it: what is checked would not be what gets mounted on.
    if (*resolved != canonical) return refuse(E::FolderNotAFolder);

    // A path with a NUL byte names nothing on disk; the C calls would see only its first part.
    if (holds_nul(canonical)) return FolderCheck{false};
    const std::string path(canonical);

    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return FolderCheck{false};
    if (!S_ISDIR(info.st_mode)) return refuse(E::FolderNotAFolder);

    if (mount_at(path)) return refuse(E::FolderInUse);

    const DirHandle listing(opendir(path.c_str()));
    if (!listing) return refuse(E::FolderNotEmpty);
    if (!is_folder_empty(listing.get())) return refuse(E::FolderNotEmpty);
    return FolderCheck{true};
}

Result<HeldFolder, int> create_mount_folder(std::string_view canonical) {
    if (!is_absolute_path(canonical)) return fail(EINVAL);
    return make_folders(canonical, Links::Refuse);
}

Result<HeldFolder, int> reach_folder(std::string_view canonical) {
    if (!is_absolute_path(canonical)) return fail(EINVAL);
    return make_folders(canonical, Links::Refuse, Missing::Fail);
}

std::optional<bool> is_mounted_on(const HeldFolder& held) { return is_mount_root(held.folder.get()); }

bool has_mount_on(const HeldFolder& held) {
    // The kernel names the held folder where it is now; its table says what is mounted there. (A walk
    // through /proc/self/fd would stop at the held folder itself, under the mount.)
    std::array<char, PATH_MAX> where{};
    const std::string name = "/proc/self/fd/" + std::to_string(held.folder.get());
    const ssize_t length = ::readlink(name.c_str(), where.data(), where.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= where.size()) return false;
    return mount_at(std::string_view(where.data(), static_cast<std::size_t>(length))).has_value();
}

std::optional<bool> is_mounted_by_name(const HeldFolder& held) {
    return is_mount_root_at(held.parent.get(), held.name.c_str(), 0);
}

Result<void, PlanError> check_held_folder(const HeldFolder& held) {
    using E = PlanError::Kind;
    // Where the kernel can't tell, the table, checked before, has.
    if (is_mounted_on(held).value_or(false)) return refuse(E::FolderInUse);
    // Listed through the held folder itself: ".", unlike its name, can't be swapped.
    const int fd = ::openat(held.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return refuse(E::FolderNotEmpty);
    const DirHandle listing(::fdopendir(fd));
    if (!listing) {
        ::close(fd);
        return refuse(E::FolderNotEmpty);
    }
    if (!is_folder_empty(listing.get())) return refuse(E::FolderNotEmpty);
    return {};
}

bool mount_landed(const HeldFolder& held, std::string_view canonical) {
    auto now = reach_folder(canonical);
    if (!now) return false;
    struct stat held_parent {}, now_parent {}, held_folder {}, now_folder {};
    if (::fstat(held.parent.get(), &held_parent) != 0 || ::fstat(now->parent.get(), &now_parent) != 0 ||
        ::fstat(held.folder.get(), &held_folder) != 0 || ::fstat(now->folder.get(), &now_folder) != 0)
        return false;
    if (!same_file(held_parent, now_parent)) return false;
    if (same_file(held_folder, now_folder)) return mount_at(canonical).has_value();
    return now_folder.st_dev != held_folder.st_dev && is_mount_root(now->folder.get()).value_or(true);
}

void remove_made_folder(const HeldFolder& held) {
    struct stat there {}, ours {};
    if (::fstatat(held.parent.get(), held.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (::fstat(held.folder.get(), &ours) != 0 || !same_file(there, ours)) return;
    // Only the last component goes: parents may hold other mounts' folders.
    (void)::unlinkat(held.parent.get(), held.name.c_str(), AT_REMOVEDIR);
}

}  // namespace tuvrek
