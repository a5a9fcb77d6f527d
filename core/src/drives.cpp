/*
 * Turns lsblk's JSON into the drives and their partitions, read from the file
 * TUVREK_DISK_LSBLK_JSON names or from running lsblk. list_drives gets the text,
 * parse_lsblk_document builds the Drive values, then add_recorded_mounts gives each partition the
 * recorded targets that the mount table still shows and lsblk didn't list.
 */
#include "tuvrek/drives.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "env_override.hpp"
#include "lsblk_node.hpp"
#include "tuvrek/process.hpp"
#include "tuvrek/text.hpp"
#include "whole_file.hpp"

namespace tuvrek {

using nlohmann::json;

// A parse failure or a document without a blockdevices array gives error text; any other shape
// reaches the loop.
Result<std::vector<Drive>, std::string> parse_lsblk_document(std::string_view text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& e) {
        // The library's description quotes the bytes it stopped at, which may cut a character.
        return fail("lsblk output: " + lossy_utf8(e.what()));
    }
    const json* devices = member(document, "blockdevices");
    if (!devices || !devices->is_array()) return fail(std::string("lsblk output has no blockdevices"));

    std::vector<Drive> drives;
    for (const auto& device : *devices) {
        const std::string kind = required_text(device, "type");
        // Optical drives are dropped, and a loop device is kept only when parse_partition gave it
        // partitions.
        if (kind == "rom") continue;
        std::vector<Partition> partitions;
        parse_partition(device, partitions);
        if (kind == "loop" && partitions.empty()) continue;
        Drive drive;
        drive.path = required_text(device, "path");
        drive.name = required_text(device, "name");
        drive.model = text_field(device, "model");
        drive.vendor = text_field(device, "vendor");
        drive.size = json_size(device);
        drive.removable = flag_field(device, "rm");
        drive.partitions = std::move(partitions);
        drives.push_back(std::move(drive));
    }
    return drives;
}

void add_recorded_mounts(std::vector<Drive>& drives, const std::vector<MountInfoEntry>& table,
                         const std::vector<Record>& records) {
    // Records whose target some mountinfo entry is on; the pointers point into records and are
    // used only within this call.
    std::vector<const Record*> live;
    for (const auto& record : records) {
        for (const auto& entry : table) {
            if (entry.is_on(record.target)) {
                live.push_back(&record);
                break;
            }
        }
    }
    if (live.empty()) return;
    for (auto& drive : drives) {
        for (auto& partition : drive.partitions) {
            for (const Record* record : live) {
                if (record->device != partition.path) continue;
                bool listed = false;
                // No duplicates: when lsblk already lists /mnt/a for the partition, a record with
                // target /mnt/a adds nothing.
                for (const auto& mountpoint : partition.mountpoints) listed = listed || mountpoint == record->target;
                if (!listed) partition.mountpoints.push_back(record->target);
            }
        }
    }
}

Result<std::vector<Drive>, std::string> list_drives() {
    std::string text;
    // Text from the file must already be valid UTF-8, while lsblk's own output is made lossy UTF-8
    // instead.
    if (const auto override_path = env_override("TUVREK_DISK_LSBLK_JSON")) {
        auto content = read_whole_file(*override_path);
        if (!content) return fail(lossy_utf8(*override_path) + ": " + os_error_text(content.error()));
        if (!is_valid_utf8(*content)) return fail(lossy_utf8(*override_path) + ": stream did not contain valid UTF-8");
        text = std::move(*content);
    } else {
        // Standard input is /dev/null; on a non-zero exit the error is lsblk's trimmed standard
        // error.
        auto run = run_process({"lsblk", "--json", "--bytes", "--output", std::string(kLsblkColumns)},
                               {Stream::Null, Stream::Capture, Stream::Capture});
        if (!run) return fail("lsblk: " + os_error_text(run.error()));
        if (!run->status.success()) return fail("lsblk: " + trim_white_space(lossy_utf8(run->err)));
        text = lossy_utf8(run->out);
    }

    auto drives = parse_lsblk_document(text);
    if (!drives) return drives;
    // Runs only once parsing succeeded; read_mount_records never fails, so a missing records file
    // adds nothing.
    add_recorded_mounts(*drives, read_mountinfo(), read_mount_records());
    return drives;
}

}  // namespace tuvrek
