#pragma once
// mounts.json: the mounts this system made, and whether it created their folders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuvrek/result.hpp"

namespace tuvrek {

struct Record {
    std::string device;
    std::string target;
    bool created_dir = false;

    bool operator==(const Record&) const = default;
};

// TUVREK_DISK_RUN_DIR (or /run/tuvrek-disk) joined with "mounts.json".
std::string records_path();

// What a file of records gives: every element that reads as a record, in file order, and whether
// the whole file did (no element of the wrong shape, nothing that isn't JSON or UTF-8).
struct ParsedRecords {
    std::vector<Record> records;
    bool whole = true;
};
ParsedRecords parse_mount_records_file(std::string_view text);

// Never fails: every record that reads; a missing or unreadable file reads as none.
std::vector<Record> read_mount_records();
std::vector<Record> parse_mount_records(std::string_view text);

// The file's exact bytes: pretty-printed, two-blank indent, final line feed; "[]\n" when empty.
std::string serialize_mount_records(const std::vector<Record>& records);

// Replaces the file whole (written to a new mounts.json.new.XXXXXX beside it, flushed, renamed over), so
// a crash mid-write or another run never leaves a cut list that would read as no records. The run
// folder is made 0755 and the file is 0644, whatever the umask. A file that didn't read whole (the
// list given holds only what did) is first kept as a new mounts.json.bad.XXXXXX beside it, so nothing
// in it is lost. Gives the warnings to print (the file kept aside, a folder that couldn't be flushed),
// or the system's error text.
Result<std::vector<std::string>, std::string> write_mount_records(const std::vector<Record>& records);

struct TakenRecord {
    std::optional<Record> record;       // nothing when none matched
    std::vector<std::string> warnings;  // of the write, as write_mount_records gives them
};

// Removes the first record for this target and returns it. Targets are compared as same_stored_folder
// does, by their text alone: files written before folders were canonical hold "/mnt/new/", and a link
// made since must not hand one folder's record (and its created_dir) to another.
Result<TakenRecord, std::string> take_record(std::string_view target);

}  // namespace tuvrek
