#pragma once
// automount.toml: the partitions mounted at startup.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tuvrek/result.hpp"

namespace tuvrek {

struct Entry {
    std::string uuid;
    std::string target;
    bool read_write = false;
    std::optional<std::uint32_t> volume;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::optional<std::string> filesystem;

    bool operator==(const Entry&) const = default;
};

// TUVREK_DISK_AUTOMOUNT_CONF (or /etc/tuvrek-disk/automount.toml), looked up on every call.
std::string automount_config_path();

// A missing file is an empty list; the error is the message shown to the user.
Result<std::vector<Entry>, std::string> load_automount_config();
// The mapping step alone; path only names the file in messages.
Result<std::vector<Entry>, std::string> parse_automount_config(std::string_view text, std::string_view path);
// The exact file content: header, then the tables in field order.
std::string render_automount_config(const std::vector<Entry>& entries);
// Replaces the file whole. Gives the warnings to print (a folder that couldn't be flushed after the
// file was put in place: it is saved all the same), or the error shown to the user.
Result<std::vector<std::string>, std::string> save_automount_config(const std::vector<Entry>& entries);

// Folders are compared as same_stored_folder does (by their text: ".", "..", repeated and trailing "/"
// taken away), UUIDs with ASCII letters folded.
// Drops the entries of the new entry's UUID or folder, then appends it.
void add_or_replace_entry(std::vector<Entry>& entries, Entry entry);
// Drops the entries of this folder or of this UUID (compared as typed); gives how many went.
std::size_t remove_matching_entries(std::vector<Entry>& entries, std::string_view text);
const Entry* startup_entry_for_uuid(const std::vector<Entry>& entries, std::string_view uuid);
nlohmann::json entry_to_json(const std::vector<Entry>& entries);

}  // namespace tuvrek
