/*
 * Turns a partition's text into that partition on the drives read at that moment. Failures come
 * back as errors with status 1: "lsblk" when the drives can't be listed, "no-partition" when
 * nothing matches.
 */
#include "partition_arg.hpp"

#include <string>
#include <utility>

#include "tuvrek/partition_lookup.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {

namespace {

Result<Partition, CliError> resolve_partition_arg(const std::vector<Drive>& drives, std::string_view text) {
    if (const Partition* found = find_partition(drives, text)) return *found;
    return fail(cli_error("no-partition", "No partition " + escape_controls(text) + ". See `tuvrek-disk list`.", 1));
}

}  // namespace

Result<std::vector<Drive>, CliError> read_drives() {
    auto drives = list_drives();
    if (!drives) return fail(cli_error("lsblk", std::move(drives).error(), 1));
    return std::move(drives).value();
}

// The drives are read afresh on each call, so a plan made again under the lock sees them as they
// are now.
Result<Partition, CliError> find_partition_arg(std::string_view text) {
    auto drives = read_drives();
    if (!drives) return fail(std::move(drives).error());
    return resolve_partition_arg(*drives, text);
}

}  // namespace tuvrek
