/*
 * Parses the kernel's mount table into entries and answers which mounts sit on a given folder.
 * read_mountinfo reads the whole file (TUVREK_DISK_MOUNTINFO can name another), and
 * parse_mountinfo keeps each line that parse_mountinfo_line accepts, silently dropping the rest.
 * mounts_at filters the table by folder, and mount_at keeps the last match. A mount point keeps
 * its decoded raw bytes when they aren't UTF-8, so matching compares the name as it is on disk.
 */
#include "tuvrek/mountinfo.hpp"

#include "env_override.hpp"
#include "tuvrek/text.hpp"
#include "whole_file.hpp"

namespace tuvrek {
namespace {

// Splits at every single separator: consecutive separators give empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    // An empty text still gives one empty piece, and "a,,b" split at ',' gives "a", "", "b".
    for (;;) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            pieces.push_back(text);
            return pieces;
        }
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The field's bytes with the kernel's octal escapes decoded.
std::string unescape_mount_bytes(std::string_view field) {
    std::string bytes;
    bytes.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits that all lie inside the field is
        // decoded; a field ending in "\12" keeps those bytes as they are.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
            is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3])) {
            // Example: "\101" gives 1*64 + 0*8 + 1 = 65, appended as one byte.
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Three octal digits reach 0777 (511), more than a byte holds, so anything above 0377
            // (255) becomes '?'.
            bytes += value > 0377 ? '?' : static_cast<char>(value);
            i += 3;
        } else {
            bytes += field[i];
        }
    }
    return bytes;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) { return lossy_utf8(unescape_mount_bytes(field)); }

std::optional<MountInfoEntry> parse_mountinfo_line(std::string_view line) {
    // The number of optional fields before " - " varies, so the line is cut there: left holds the
    // fixed fields up to the mount options, and right holds type, source and superblock options.
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos) return std::nullopt;
    const auto left = split(line.substr(0, separator), ' ');
    const auto right = split(line.substr(separator + 3), ' ');
    // The mount point is left[4] and its options left[5], so left needs six pieces; right needs
    // the type and the source.
    if (left.size() < 6 || right.size() < 2) return std::nullopt;

    MountInfoEntry entry;
    std::string mount_point = unescape_mount_bytes(left[4]);
    entry.mount_point = lossy_utf8(mount_point);
    // mount_point is always the lossy text, and mount_point_bytes is set only when the bytes
    // aren't valid UTF-8.
    if (!is_valid_utf8(mount_point)) entry.mount_point_bytes = std::move(mount_point);
    for (auto option : split(left[5], ',')) entry.options.emplace_back(lossy_utf8(option));
    entry.fs_type = lossy_utf8(right[0]);
    entry.source = unescape_mount_field(right[1]);
    if (right.size() > 2) {
        for (auto option : split(right[2], ',')) entry.super_options.emplace_back(lossy_utf8(option));
    }
    return entry;
}

bool MountInfoEntry::read_only() const {
    // "ro" counts only as the first option of either list.
    const auto begins_ro = [](const std::vector<std::string>& list) { return !list.empty() && list.front() == "ro"; };
    return begins_ro(options) || begins_ro(super_options);
}

bool MountInfoEntry::is_on(std::string_view folder) const {
    // With raw bytes kept, folder is compared with them and not with the lossy text, so a folder
    // can only match the name actually mounted on.
    return mount_point_bytes ? *mount_point_bytes == folder : mount_point == folder;
}

std::vector<MountInfoEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountInfoEntry> entries;
    for (const std::string_view line : split_lines(text)) {
        if (auto entry = parse_mountinfo_line(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// The kernel writes every byte of a name as it is but blank, tab, line feed and backslash: a name that
// isn't UTF-8 is no reason to doubt the lines around it.
std::vector<MountInfoEntry> read_mountinfo() {
    // A missing or unreadable file gives an empty table, which callers see as nothing mounted.
    const auto content = read_whole_file(env_override("TUVREK_DISK_MOUNTINFO").value_or("/proc/self/mountinfo"));
    if (!content) return {};
    return parse_mountinfo(*content);
}

std::vector<MountInfoEntry> mounts_at(std::string_view folder) {
    auto table = read_mountinfo();
    // Matching is exact, so "/mnt/x/" doesn't match a mount on "/mnt/x".
    std::erase_if(table, [folder](const MountInfoEntry& entry) { return !entry.is_on(folder); });
    return table;
}

std::optional<MountInfoEntry> mount_at(std::string_view folder) {
    auto stacked = mounts_at(folder);
    // When several mounts are stacked on one folder, the last one listed is returned.
    if (stacked.empty()) return std::nullopt;
    return std::move(stacked.back());
}

}  // namespace tuvrek
