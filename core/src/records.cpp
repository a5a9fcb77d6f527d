#include "tuvrek/records.hpp"

#include <nlohmann/json.hpp>

#include "state_files.hpp"
#include "tuvrek/folder_path.hpp"
#include "tuvrek/text.hpp"
#include "whole_file.hpp"

namespace tuvrek {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::optional<Record> record_from(const nlohmann::json& element) {
    const nlohmann::json* device = nullptr;
    const nlohmann::json* target = nullptr;
    const nlohmann::json* created_dir = nullptr;
    if (element.is_object()) {
        auto field = [&](const char* key) -> const nlohmann::json* {
            auto it = element.find(key);
            return it == element.end() ? nullptr : &*it;
        };
        device = field("device");
        target = field("target");
        created_dir = field("created_dir");
    } else if (element.is_array() && element.size() == 3) {
        device = &element[0];
        target = &element[1];
        created_dir = &element[2];
    } else {
        return std::nullopt;
    }
    if (!device || !target || !created_dir) return std::nullopt;
    if (!device->is_string() || !target->is_string() || !created_dir->is_boolean()) return std::nullopt;
    const auto& device_text = device->get_ref<const std::string&>();
    const auto& target_text = target->get_ref<const std::string&>();
    // Both become arguments and paths, which a NUL would cut short: such a record is malformed.
    if (holds_nul(device_text) || holds_nul(target_text)) return std::nullopt;
    return Record{device_text, target_text, created_dir->get<bool>()};
}

}  // namespace

std::string records_path() { return (run_folder() / "mounts.json").string(); }

ParsedRecords parse_mount_records_file(std::string_view text) {
    // A file that isn't UTF-8 is read through U+FFFD; a string holding one may then stand for bytes
    // that can't be known, so such a record isn't read.
    const bool utf8 = is_valid_utf8(text);
    ParsedRecords parsed;
    bool in_list = false;
    // Each element is taken as soon as it ends, so the ones before a fault further on are read.
    const auto take_element = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using Event = nlohmann::json::parse_event_t;
        if (depth == 0 && event == Event::array_start) in_list = true;
        if (depth != 1 || !in_list) return true;
        if (event != Event::object_end && event != Event::array_end && event != Event::value) return true;
        auto record = record_from(value);
        if (record && !utf8 && (record->device.find(kReplacement) != std::string::npos ||
                                record->target.find(kReplacement) != std::string::npos)) {
            record.reset();
        }
        if (record) parsed.records.push_back(std::move(*record));
        else parsed.whole = false;
        return true;
    };
    const std::string decoded = utf8 ? std::string() : lossy_utf8(text);
    const auto document = nlohmann::json::parse(utf8 ? text : std::string_view(decoded), take_element, false);
    if (!utf8 || document.is_discarded() || !document.is_array()) parsed.whole = false;
    return parsed;
}

std::vector<Record> parse_mount_records(std::string_view text) { return parse_mount_records_file(text).records; }

std::vector<Record> read_mount_records() {
    auto content = read_whole_file(records_path());
    if (!content) return {};
    return parse_mount_records(*content);
}

std::string serialize_mount_records(const std::vector<Record>& records) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& record : records) {
        nlohmann::ordered_json element;
        // The library refuses to write invalid UTF-8, so such bytes go in as U+FFFD.
        element["device"] = lossy_utf8(record.device);
        element["target"] = lossy_utf8(record.target);
        element["created_dir"] = record.created_dir;
        list.push_back(std::move(element));
    }
    return list.dump(2) + "\n";
}

Result<std::vector<std::string>, std::string> write_mount_records(const std::vector<Record>& records) {
    const auto folder = run_folder();
    if (!folder.empty()) {
        if (auto made = make_folders(folder.string(), Links::Follow); !made) return fail(os_error_text(made.error()));
    }
    const std::string path = records_path();
    std::vector<std::string> warnings;

    // Every writer holds the state lock, so the file read here is the one the caller's list was read
    // from. A file that can't be read at all can't be kept either: it is left as it is.
    auto old = read_state_file(path);
    if (!old) return fail(os_error_text(old.error()));
    if (*old && !parse_mount_records_file(**old).whole) {
        auto kept = write_new_file(path + ".bad", **old);
        if (!kept) return fail(os_error_text(kept.error()));
        warnings.push_back("Part of " + path + " couldn't be read: the whole file is kept as " + *kept +
                           ", and the records that could be read stay in use.");
    }

    auto replaced = replace_file(path, path + ".new", serialize_mount_records(records));
    if (!replaced) return fail(os_error_text(replaced.error().errnum));
    if (const int error = replaced->folder_not_flushed) warnings.push_back(folder_not_flushed_warning(path, error));
    return warnings;
}

Result<TakenRecord, std::string> take_record(std::string_view target) {
    auto records = read_mount_records();
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (!same_stored_folder(it->target, target)) continue;
        Record taken = std::move(*it);
        records.erase(it);
        auto written = write_mount_records(records);
        if (!written) return fail(std::move(written).error());
        return TakenRecord{std::move(taken), std::move(written).value()};
    }
    return TakenRecord{};
}

}  // namespace tuvrek
