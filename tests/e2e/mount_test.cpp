// plan and mount end to end, with stand-ins for every program that would touch the machine.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "texts.hpp"

// Declared so `run_on_terminal` can copy the test's own environment: `execve` takes an explicit
// environment, and that copy is then changed by the run's options before the program starts.
extern char** environ;

namespace tuvrek {
namespace {

namespace fs = std::filesystem;
using CliRun = test::Run;
using test::RunOptions;
using Calls = std::vector<std::vector<std::string>>;
using CallsIn = std::vector<test::CallIn>;
using test::fuse_call;
using test::mount_call;

using test::fuse_root;
using test::journal_warning;
using test::kApfsWrite;
using test::kConfigHeader;
using test::kFileVault;
using test::kFolderNotEmpty;
using test::kHfs;
using test::kNotAbsolute;
using test::kOwners;
using test::kStartupUnit;
// Added to the failure message of an NTFS mount when the kernel lists no NTFS driver. It starts
// with a newline, so the hint sits on its own line after what mount printed. No `filesystems` file
// is written by default, so every NTFS failure in these tests gets it unless a test writes one
// listing ntfs or ntfs3.
const std::string kNoNtfsDriver =
    "\nThis kernel has no NTFS driver (ntfs3 or ntfs), so Windows partitions can't be mounted until you start a "
    "kernel that has one.";
// Added to a failed APFS mount, whether the kernel driver or apfs-fuse did the mounting. It is not
// added when the program ended well but nothing was mounted. As with the NTFS hint, the leading
// newline puts it on a line of its own.
const std::string kFileVaultHint =
    "\nIf the volume is FileVault-encrypted, mount it read-only from a terminal (apfs-fuse asks for the password). "
    "If macOS is asleep or hibernated, shut it down fully first.";

// The text-mode stderr forms of a warning and an error: a coloured label, the text, then a
// newline. Expectations compare whole stderr streams byte for byte, so these must match the
// program exactly. On a pseudo-terminal the newline becomes "\r\n", which is why the terminal
// tests spell the prefix out inline.
std::string warning(const std::string& text) { return "\x1b[33mWarning:\x1b[0m " + text + "\n"; }
std::string error_line(const std::string& text) { return "\x1b[31mError:\x1b[0m " + text + "\n"; }

// Builds the exact text expected in mounts.json, byte for byte, and also seeds that file before a
// run. An empty list gives "[]\n", not "[\n]\n". Nothing is escaped, so devices and targets must
// contain no quotes or backslashes. For example, {"/dev/sdb1", "/mnt/win", true} gives "[\n  {\n
// \"device\": \"/dev/sdb1\",\n    \"target\": \"/mnt/win\",\n    \"created_dir\": true\n  }\n]\n".
std::string record_file(const std::vector<std::tuple<std::string, std::string, bool>>& records) {
    if (records.empty()) return "[]\n";
    std::string out = "[\n";
    // Each object ends with ",\n" except the last, which ends with "\n" alone; `i + 1 < size`
    // tells the two apart. With two records, only the first gets the comma.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& [device, target, created] = records[i];
        out += "  {\n    \"device\": \"" + device + "\",\n    \"target\": \"" + target +
               "\",\n    \"created_dir\": " + (created ? "true" : "false") + "\n  }" +
               (i + 1 < records.size() ? ",\n" : "\n");
    }
    return out + "]\n";
}

// Every path below root, so a test can show that a refused request left the folders alone.
std::set<std::string> tree(const fs::path& root) {
    // A set, so two snapshots compare regardless of the order the directory walk returns entries
    // in.
    std::set<std::string> paths;
    // Lists every file and folder under root as a full path, without root itself. The iterator
    // does not descend into symlinked folders by default, and it throws if root is missing.
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string());
    return paths;
}

class MountCommand : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(mountinfo_, "");
        fs::create_directories(tmp_ / "modules");
        fs::create_directories(sys_module_);
        fs::create_directories(mnt_);
        test::add_mount_table_standin(stand_, "mount");
        stand_.add("modprobe");
        stand_.add("systemctl");
        stand_.add("modinfo", 1);  // no apfs module to be found
        stand_.add("pacman");      // pacman -Q: nothing installed
    }

    // Besides the hermetic base, the program reads partitions from the lsblk fixture and the
    // startup configuration from `conf_`. SUDO_UID 1000 and SUDO_GID 100 are why default mount
    // options read uid=1000,gid=100; the pkexec case drops them with `unset`.
    RunOptions options() const {
        RunOptions o = test::hermetic_options(tmp_.path(), stand_.path_env());
        o.env["TUVREK_DISK_LSBLK_JSON"] = test::fixture_path("lsblk-mount-drives.json");
        o.env["TUVREK_DISK_AUTOMOUNT_CONF"] = conf_.string();
        o.env["SUDO_UID"] = "1000";
        o.env["SUDO_GID"] = "100";
        return o;
    }
    // The first overload runs with the fixture's options unchanged.
    CliRun cli(const std::vector<std::string>& args) const { return test::run_cli(args, options()); }
    // Takes the options by value, so a test can adjust a copy (stdin file, extra environment, a
    // preload) and hand it in; the copy is moved into run_cli.
    CliRun cli(const std::vector<std::string>& args, RunOptions o) const { return test::run_cli(args, std::move(o)); }

    // Returned as a string because tests join it straight into expected commands and messages.
    std::string dir(const std::string& name) const { return (mnt_ / name).string(); }
    // If this file is absent, nothing was recorded; `expect_nothing_done` relies on that, since
    // even an empty list would be a written file.
    fs::path records() const { return run_dir_ / "mounts.json"; }
    // The program takes an apfs folder here as the apfs driver being there. With it, an APFS write
    // plan needs only `modprobe apfs`; without it, it also needs linux-apfs-rw-dkms-git, dkms and
    // linux-headers. One test removes it mid-run to make packages needed again.
    void make_module_available() const { fs::create_directories(sys_module_ / "apfs"); }

    // apfs-fuse appears on PATH only once pacman -S has "installed" it.
    void apfs_fuse_comes_with_pacman() {
        test::add_mount_table_standin(stand_, "apfs-fuse");
        // Out of bin, apfs-fuse is not on PATH, so the plan sees it as not installed.
        fs::rename(stand_.bin() / "apfs-fuse", tmp_ / "pending-apfs-fuse");
        stand_.add_script("pacman", "if [ \"$1\" = -S ]; then mv '" + (tmp_ / "pending-apfs-fuse").string() + "' '" +
                                        (stand_.bin() / "apfs-fuse").string() + "'; fi\nexit 0");
    }

    // Keeps only the `-S` calls, because the program queries with -Q several times in one run:
    // three times in the install test.
    Calls installs() const {
        Calls found;
        // Calls with no arguments are skipped before `call[0]` is read.
        for (const auto& call : stand_.calls("pacman"))
            if (!call.empty() && call[0] == "-S") found.push_back(call);
        return found;
    }
    // Nothing was installed, loaded, mounted, recorded or configured.
    void expect_nothing_done() const {
        EXPECT_THAT(installs(), ::testing::IsEmpty());
        EXPECT_THAT(stand_.calls("modprobe"), ::testing::IsEmpty());
        EXPECT_THAT(stand_.calls("mount"), ::testing::IsEmpty());
        EXPECT_THAT(stand_.calls("apfs-fuse"), ::testing::IsEmpty());
        EXPECT_THAT(stand_.calls("systemctl"), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(records()));
        EXPECT_FALSE(fs::exists(conf_));
    }

    // Declared before every path member because they are initialized from it, and members
    // initialize in declaration order.
    test::TempDir tmp_;
    test::StandIns stand_{tmp_ / "stand"};
    fs::path mountinfo_ = tmp_ / "mountinfo";
    fs::path run_dir_ = tmp_ / "run";
    fs::path conf_ = tmp_ / "etc" / "automount.toml";
    fs::path sys_module_ = tmp_ / "sys-module";
    fs::path mnt_ = tmp_ / "mnt";
};

// ---- plan ----

struct PlanCase {
    // Shown as the case's name in test output, through PrintTo and the name generator.
    const char* name;
    std::vector<std::string> args;
    // Expected stdout: one `sudo` line for each step the plan would take.
    std::string out;
    // Expected stderr, usually warnings; empty when the plan warns of nothing.
    std::string err;
    // Extra or overriding environment variables for this case, on top of `options()`.
    std::map<std::string, std::string> env = {};
    // Variables to remove. They are erased from the overrides and passed in `unset`, so the test's
    // own environment cannot supply them either.
    std::vector<std::string> unset = {};
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanText : public MountCommand, public ::testing::WithParamInterface<PlanCase> {};

// `plan` must always exit 0, print only commands on stdout and warnings on stderr, and change
// nothing.
TEST_P(PlanText, PrintsTheCommandsAndWarningsOnly) {
    const PlanCase& c = GetParam();
    RunOptions o = options();
    // Overrides are applied first and removals after, so a name in both lists ends up unset.
    for (const auto& [k, v] : c.env) o.env[k] = v;
    for (const auto& name : c.unset) {
        o.env.erase(name);
        // Erasing from `env` alone would leave the inherited value in place; `unset` removes it
        // from the started program's environment.
        o.unset.push_back(name);
    }
    // Every case runs the `plan` subcommand, followed by the case's own arguments.
    std::vector<std::string> args{"plan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = cli(args, o);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    expect_nothing_done();
}

// Cases in brief. Ext4 read/write gets no uid/gid options, but warns about owners instead. An APFS
// write without the module lists its packages and modprobe first. --uid or --gid each replace only
// their own half. With only PKEXEC_UID set, the uid and the gid both come from it (54321).
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanText,
    ::testing::Values(
        PlanCase{"NtfsDefaultFolder",
                 {"-p", "sdb1"},
                 "sudo mkdir -p /mnt/Windows\nsudo mount -t ntfs3 -o ro,uid=1000,gid=100 /dev/sdb1 /mnt/Windows\n",
                 ""},
        PlanCase{"Ext4ReadWriteQuotedFolder",
                 {"-p", "/dev/sdb4", "-d", "/mnt/My Data", "-rw"},
                 "sudo mkdir -p '/mnt/My Data'\nsudo mount -t ext4 -o rw /dev/sdb4 '/mnt/My Data'\n",
                 warning(kOwners)},
        PlanCase{"ApfsWriteNeedsPackagesAndModule",
                 {"-p", "sdb2", "--rw", "--volume", "1"},
                 "sudo pacman -S --needed linux-apfs-rw-dkms-git dkms linux-headers\nsudo modprobe apfs\n"
                 "sudo mkdir -p /mnt/Macintosh-HD\n"
                 "sudo mount -t apfs -o readwrite,uid=1000,gid=100,vol=1 /dev/sdb2 /mnt/Macintosh-HD\n",
                 warning(kApfsWrite) + warning(kFileVault)},
        PlanCase{"UidReplacesOnlyTheUid",
                 {"-p", "sdb1", "--uid", "1234"},
                 "sudo mkdir -p /mnt/Windows\nsudo mount -t ntfs3 -o ro,uid=1234,gid=100 /dev/sdb1 /mnt/Windows\n",
                 ""},
        PlanCase{"GidReplacesOnlyTheGid",
                 {"-p", "sdb1", "--gid", "7"},
                 "sudo mkdir -p /mnt/Windows\nsudo mount -t ntfs3 -o ro,uid=1000,gid=7 /dev/sdb1 /mnt/Windows\n",
                 ""},
        PlanCase{"OwnerFromPkexec",
                 {"-p", "sdb7"},
                 "sudo mkdir -p /mnt/STICK\nsudo mount -t vfat -o ro,uid=54321,gid=54321 /dev/sdb7 /mnt/STICK\n",
                 "",
                 {{"PKEXEC_UID", "54321"}},
                 {"SUDO_UID", "SUDO_GID"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike `mount`, which refuses a folder with files in it, `plan` prints the commands and exits 0
// without looking at the folder.
TEST_F(MountCommand, PlanDoesNotCheckTheFolder) {
    test::write_file(mnt_ / "full" / "keep", "x");
    CliRun run = cli({"plan", "-p", "sdb1", "-d", dir("full")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "sudo mkdir -p " + dir("full") + "\nsudo mount -t ntfs3 -o ro,uid=1000,gid=100 /dev/sdb1 " +
                           dir("full") + "\n");
}

// Pins the JSON reply of `plan`: a single line and three top-level keys, and within the plan
// exactly ten keys with these values for the NTFS partition.
TEST_F(MountCommand, PlanJsonIsOneObjectWithTheTenPlanKeys) {
    CliRun run = cli({"--json", "plan", "-p", "sdb1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    // The only newline is the last character, so the reply is a single line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    // `rfind` at position 0 is a starts-with check. It pins the byte order of the output: message,
    // ok, then a plan whose first key is command.
    EXPECT_EQ(run.out.rfind(R"({"message":"","ok":true,"plan":{"command":[)", 0), 0u) << run.out;
    auto reply = nlohmann::json::parse(run.out);
    // Only message, ok and plan: no error key in a successful reply.
    EXPECT_EQ(reply.size(), 3u);
    const auto& plan = reply["plan"];
    std::vector<std::string> keys;
    // nlohmann::json stores objects sorted by key, so this list comes out alphabetical whatever
    // order the program wrote. It checks the names and their count; the output order is pinned
    // only by the prefix check above.
    for (const auto& [key, value] : plan.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "device", "experimental", "filesystem", "load_module",
                                              "may_fall_back_to_read_only", "missing_packages", "read_write",
                                              "target", "warnings"}));
    EXPECT_EQ(plan["command"], nlohmann::json::parse(
                                   R"(["mount","-t","ntfs3","-o","ro,uid=1000,gid=100","/dev/sdb1","/mnt/Windows"])"));
    EXPECT_EQ(plan["device"], "/dev/sdb1");
    EXPECT_EQ(plan["filesystem"], "NTFS");
    // NTFS needs no module loaded, so load_module is null, not an empty string.
    EXPECT_TRUE(plan["load_module"].is_null());
    EXPECT_EQ(plan["target"], "/mnt/Windows");
    EXPECT_EQ(plan["warnings"], nlohmann::json::array());
}

// The same partition is found by its /dev path, its kernel name, or its UUID in upper or lower
// case. Only UUIDs ignore case: the refused cases show that /dev/SDB1 matches nothing.
TEST_F(MountCommand, PartitionIsFoundByPathNameOrUuidInEitherCase) {
    for (const std::string text : {"/dev/sdb2", "sdb2", "6F1D2C3B-8A47-4E55-9B20-D41C7E9A0B13",
                                   "6f1d2c3b-8a47-4e55-9b20-d41c7e9a0b13"}) {
        CliRun run = cli({"--json", "plan", "-p", text});
        ASSERT_EQ(run.status, 0) << text << ": " << run.out << run.err;
        EXPECT_EQ(nlohmann::json::parse(run.out)["plan"]["device"], "/dev/sdb2") << text;
    }
}

// ---- mount --dry-run ----

TEST_F(MountCommand, DryRunPrintsTheLinesEvenUnderJsonAndDoesNothing) {
    // The space in the name makes the program quote the folder in the printed commands.
    const std::string folder = dir("Win Dows");
    const std::string expected = "sudo mkdir -p '" + folder + "'\nsudo mount -t ntfs3 -o ro,uid=1000,gid=100 /dev/sdb1 '" +
                                 folder + "'\n";
    // The same output is expected with and without --json: a dry run never writes a JSON reply.
    for (bool json : {false, true}) {
        // --startup is included to show that a dry run writes no startup entry and enables no
        // service.
        std::vector<std::string> args{"mount", "--dry-run", "--startup", "-p", "sdb1", "-d", folder};
        if (json) args.insert(args.begin(), "--json");
        CliRun run = cli(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected) << "json " << json;
        EXPECT_EQ(run.err, "");
    }
    // The folder is not made, even though the dry run prints mkdir.
    EXPECT_FALSE(fs::exists(folder));
    expect_nothing_done();
}

// No question is asked even though this is an experimental APFS write without --yes. The warnings
// still go to stderr, and the exit status is 0.
TEST_F(MountCommand, DryRunShowsWarningsAndAsksNothing) {
    CliRun run = cli({"mount", "--dry-run", "-p", "sdb2", "--rw", "-d", dir("mac")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "sudo pacman -S --needed linux-apfs-rw-dkms-git dkms linux-headers\nsudo modprobe apfs\n"
                       "sudo mkdir -p " + dir("mac") + "\nsudo mount -t apfs -o readwrite,uid=1000,gid=100 /dev/sdb2 " +
                           dir("mac") + "\n");
    EXPECT_EQ(run.err, warning(kApfsWrite) + warning(kFileVault));
    expect_nothing_done();
}

// ---- mount ----

TEST_F(MountCommand, MountsCreatesTheFolderAndRecordsIt) {
    const std::string folder = dir("win");
    CliRun run = cli({"--elevated", "mount", "-p", "sdb1", "-d", folder});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(stand_.calls_in("mount"),
              (CallsIn{mount_call({"-t", "ntfs3", "-o", "ro,uid=1000,gid=100", "/dev/sdb1", folder})}));
    EXPECT_EQ(run.out, "$ mount -t ntfs3 -o ro,uid=1000,gid=100 /dev/sdb1 " + folder + "\nMounted /dev/sdb1 at " +
                           folder + " (read-only).\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(test::read_file(records()), record_file({{"/dev/sdb1", folder, true}}));
    EXPECT_THAT(stand_.calls("modprobe"), ::testing::IsEmpty());
}

// The folder was there before, so it is recorded as not created. --uid and --gid set both owner
// options.
TEST_F(MountCommand, AnExistingFolderIsRecordedAsNotCreated) {
    fs::create_directories(dir("win"));
    CliRun run = cli({"--elevated", "mount", "-p", "sdb1", "-d", dir("win"), "--uid", "5", "--gid", "6"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(stand_.calls_in("mount"),
              (CallsIn{mount_call({"-t", "ntfs3", "-o", "ro,uid=5,gid=6", "/dev/sdb1", dir("win")})}));
    EXPECT_EQ(test::read_file(records()), record_file({{"/dev/sdb1", dir("win"), false}}));
}

// Both old records for this target go, the created one and the other, while the record for
// /mnt/other keeps its place. The new record is added at the end, and it says not created because
// the folder existed.
TEST_F(MountCommand, ANewMountReplacesTheRecordForTheSameTarget) {
    fs::create_directories(dir("data"));
    test::write_file(records(), record_file({{"/dev/sdz9", dir("data"), true}, {"/dev/sdy1", "/mnt/other", true},
                                             {"/dev/sdz8", dir("data"), false}}));
    CliRun run = cli({"--elevated", "mount", "-p", "sdb4", "-d", dir("data")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(records()),
              record_file({{"/dev/sdy1", "/mnt/other", true}, {"/dev/sdb4", dir("data"), false}}));
}

// Under --json, stdout carries only the reply. The command echoes, the children's stdout and
// stderr, and the warnings all go to stderr, in the order they happen: the owners warning for ext4
// rw comes after mount's output and before systemctl's. The reply's keys come out sorted.
TEST_F(MountCommand, JsonKeepsStandardOutputToTheOneReply) {
    test::add_mount_table_standin(stand_, "mount", "echo mount-out\necho mount-err >&2");
    stand_.add("systemctl", 0, "sys-err", "sys-out");
    const std::string folder = dir("data");
    CliRun run = cli({"--json", "--elevated", "mount", "--rw", "-p", "sdb4", "-d", folder, "--startup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"message":"Mounted /dev/sdb4 at )" + folder +
                           R"( (read/write). It will be mounted at startup too.","ok":true,"read_write":true,"target":")" +
                           folder + "\"}\n");
    EXPECT_EQ(run.err, "$ mount -t ext4 -o rw /dev/sdb4 " + folder + "\nmount-out\nmount-err\n" + warning(kOwners) +
                           "$ systemctl enable " + kStartupUnit + "\nsys-out\nsys-err\n");
}

// Standard input is a file, not a terminal, so the "y" lines in it are never read as answers. The
// write is refused with status 3, and the error suggests --yes.
TEST_F(MountCommand, ExperimentalWriteIsRefusedWithoutATerminal) {
    test::write_file(tmp_ / "answers", "y\ny\n");
    RunOptions o = options();
    o.stdin_file = (tmp_ / "answers").string();
    CliRun run = cli({"--elevated", "mount", "-p", "sdb2", "--rw", "-d", dir("mac")}, o);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, warning(kApfsWrite) +
                           error_line("Not mounted. Mount it read-only (without --rw), or add --yes to accept writing."));
    expect_nothing_done();
    EXPECT_FALSE(fs::exists(dir("mac")));
}

// With --yes the experimental-write warning is not shown at all; only the FileVault warning
// remains. It is printed after the mount's output. The module is available, so modprobe runs and
// nothing is installed.
TEST_F(MountCommand, ExperimentalWriteWithYesShowsOnlyTheOtherWarningsAfterTheMount) {
    make_module_available();
    const std::string folder = dir("mac");
    CliRun run = cli({"--elevated", "mount", "-p", "sdb2", "--rw", "--yes", "-d", folder});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(stand_.calls("modprobe"), (Calls{{"apfs"}}));
    EXPECT_EQ(stand_.calls_in("mount"),
              (CallsIn{mount_call({"-t", "apfs", "-o", "readwrite,uid=1000,gid=100", "/dev/sdb2", folder})}));
    EXPECT_EQ(run.out, "$ modprobe apfs\n$ mount -t apfs -o readwrite,uid=1000,gid=100 /dev/sdb2 " + folder +
                           "\nMounted /dev/sdb2 at " + folder + " (read/write).\n");
    EXPECT_EQ(run.err, warning(kFileVault));
    EXPECT_THAT(installs(), ::testing::IsEmpty());
}

// ---- packages ----

TEST_F(MountCommand, NeedsPackagesWithoutATerminalInstallsNothing) {
    test::write_file(tmp_ / "answers", "y\n");
    RunOptions o = options();
    o.stdin_file = (tmp_ / "answers").string();
    const std::string announcement = "Mounting this needs packages that aren't installed: apfs-fuse-git\n";
    const std::string message =
        "Not mounted: it needs apfs-fuse-git. Install them with `sudo pacman -S apfs-fuse-git`, or run again and "
        "answer yes.";

    // Text mode first, then JSON with the same non-terminal stdin.
    CliRun text = cli({"--elevated", "mount", "-p", "sdb2", "-d", dir("mac")}, o);
    EXPECT_EQ(text.status, 4);
    EXPECT_EQ(text.out, announcement);
    EXPECT_EQ(text.err, error_line(message));

    CliRun json = cli({"--json", "--elevated", "mount", "-p", "sdb2", "-d", dir("mac")}, o);
    EXPECT_EQ(json.status, 4);
    EXPECT_EQ(json.out, R"({"error":"needs-packages","message":")" + message +
                            R"(","missing_packages":["apfs-fuse-git"],"ok":false})" + "\n");
    EXPECT_EQ(json.err, announcement);

    expect_nothing_done();
    EXPECT_FALSE(fs::exists(dir("mac")));
}

// With --yes the install happens without a question. Then the plan is made again with the package
// in place, so the mount goes through apfs-fuse, read-only with allow_other.
TEST_F(MountCommand, YesInstallsAtOnceAndPlansAgain) {
    apfs_fuse_comes_with_pacman();
    const std::string folder = dir("mac");
    CliRun run = cli({"--elevated", "mount", "-p", "sdb2", "-d", folder, "--yes"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Calls pacman = stand_.calls("pacman");
    // Exactly four pacman calls: a query before taking the lock, one under it, the install, and a
    // query after it.
    ASSERT_EQ(pacman.size(), 4u);
    EXPECT_EQ(pacman[0].at(0), "-Q");
    EXPECT_EQ(pacman[1].at(0), "-Q");  // planned again under the lock
    EXPECT_EQ(pacman[2], (std::vector<std::string>{"-S", "--needed", "--noconfirm", "apfs-fuse-git"}));
    EXPECT_EQ(pacman[3].at(0), "-Q");  // and once the packages are in
    EXPECT_EQ(stand_.calls_in("apfs-fuse"),
              (CallsIn{fuse_call({"-o", "allow_other,uid=1000,gid=100", "/dev/sdb2", folder})}));
    EXPECT_EQ(run.out, "$ pacman -S --needed --noconfirm apfs-fuse-git\n$ apfs-fuse -o allow_other,uid=1000,gid=100 "
                       "/dev/sdb2 " + folder + "\nMounted /dev/sdb2 at " + folder + " (read-only).\n");
    EXPECT_EQ(run.err, warning(fuse_root(folder)));
}

// The installation takes minutes; the folder is checked again right before the mount, so what
// changed meanwhile is refused and nothing is mounted over it or through it.
struct ChangedMeanwhile {
    const char* name;
    // Whether the test makes the folder before the run, so that both an existing folder and one
    // still to be made are covered.
    bool folder_exists;          // before the run
    // Shell run inside `pacman -S` before apfs-fuse is moved into place.
    std::string during_install;  // shell, with $F the folder and $E an empty folder elsewhere
    // The reply's error code for the change this case makes.
    std::string code;
    std::string message;
};
void PrintTo(const ChangedMeanwhile& c, std::ostream* os) { *os << c.name; }

class FolderChangedDuringInstall : public MountCommand, public ::testing::WithParamInterface<ChangedMeanwhile> {};

// Whatever the change, the run refuses with status 3 and the case's code and message. Exactly one
// install happened, apfs-fuse was never run and nothing was recorded.
TEST_P(FolderChangedDuringInstall, IsRefusedAndNothingIsMounted) {
    const ChangedMeanwhile& c = GetParam();
    const std::string folder = dir("mac");
    // A link target outside the mount parent. If it stays empty, no folder was made through a
    // link.
    const fs::path elsewhere = tmp_ / "elsewhere";
    fs::create_directories(elsewhere);
    if (c.folder_exists) fs::create_directories(folder);
    stand_.add("apfs-fuse");
    fs::rename(stand_.bin() / "apfs-fuse", tmp_ / "pending-apfs-fuse");
    stand_.add_script("pacman", "if [ \"$1\" = -S ]; then F='" + folder + "'; E='" + elsewhere.string() + "'; " +
                                    c.during_install + "; mv '" + (tmp_ / "pending-apfs-fuse").string() + "' '" +
                                    (stand_.bin() / "apfs-fuse").string() + "'; fi\nexit 0");
    CliRun run = cli({"--json", "--elevated", "mount", "-p", "sdb2", "-d", folder, "--yes"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out), (nlohmann::json{{"ok", false}, {"error", c.code}, {"message", c.message}}));
    EXPECT_EQ(installs().size(), 1u);
    EXPECT_THAT(stand_.calls("apfs-fuse"), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(records()));
    EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing made through a link
}

// ParentSwappedForALink moves the mount parent aside and links it to $E: the folder itself doesn't
// exist, but its path now leads through a link. MountedOnMeanwhile appends a tmpfs line for the
// folder to the table, so the second check finds it in use.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderChangedDuringInstall,
    ::testing::Values(
        ChangedMeanwhile{"FileWrittenIntoIt", true, "echo draft > \"$F/notes.txt\"", "folder-not-empty", kFolderNotEmpty},
        ChangedMeanwhile{"SwappedForALink", true, "rmdir \"$F\" && ln -s \"$E\" \"$F\"", "folder-not-a-folder",
                         "The mount folder exists and isn't a folder."},
        ChangedMeanwhile{"LinkPlantedWhereItWasToBeMade", false, "ln -s \"$E\" \"$F\"", "folder-not-a-folder",
                         "The mount folder exists and isn't a folder."},
        ChangedMeanwhile{"ParentSwappedForALink", false, "mv \"$(dirname \"$F\")\" \"$E.old\" && ln -s \"$E\" \"$(dirname \"$F\")\"",
                         "folder-not-a-folder", "The mount folder exists and isn't a folder."},
        ChangedMeanwhile{"MountedOnMeanwhile", true,
                         "echo \"50 1 8:9 / $F rw,relatime - tmpfs tmpfs rw\" >> \"$TUVREK_DISK_MOUNTINFO\"",
                         "folder-in-use", "Something is already mounted on that folder."}),
    [](const auto& info) { return std::string(info.param.name); });

// pacman -S exits 1 with a message, while -Q still exits 0. The run ends with status 4 and
// needs-packages, and the reply names the three packages an APFS write needs without the module.
TEST_F(MountCommand, FailingInstallationListsThePackages) {
    stand_.add_script("pacman", "if [ \"$1\" = -S ]; then echo 'error: target not found' >&2; exit 1; fi\nexit 0");
    CliRun run = cli({"--json", "--elevated", "mount", "-p", "sdb2", "--rw", "--yes", "-d", dir("mac")});
    EXPECT_EQ(run.status, 4);
    auto reply = nlohmann::json::parse(run.out);
    EXPECT_EQ(reply["error"], "needs-packages");
    EXPECT_EQ(reply["message"],
              "Installing linux-apfs-rw-dkms-git dkms linux-headers failed: pacman failed (exit status: 1)");
    EXPECT_EQ(reply["missing_packages"], nlohmann::json::parse(R"(["linux-apfs-rw-dkms-git","dkms","linux-headers"])"));
    // pacman's own words went to the terminal directly, not into the reply.
    EXPECT_EQ(run.err, "$ pacman -S --needed --noconfirm linux-apfs-rw-dkms-git dkms linux-headers\n"
                       "error: target not found\n");
    EXPECT_THAT(stand_.calls("modprobe"), ::testing::IsEmpty());
    EXPECT_THAT(stand_.calls("mount"), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(dir("mac")));
}

// ---- module, folder and mount failures ----

TEST_F(MountCommand, FailingModprobeStopsBeforeTheFolderIsMade) {
    make_module_available();
    stand_.add("modprobe", 1, "modprobe: FATAL: Module apfs not found in directory /lib/modules/6.1.0");
    CliRun run = cli({"--json", "--elevated", "mount", "-p", "sdb2", "--rw", "--yes", "-d", dir("mac")});
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.out, R"({"error":"module","message":"The apfs driver didn't load (modprobe: FATAL: Module apfs not )"
                       R"(found in directory /lib/modules/6.1.0). If it was just installed, restart once and try )"
                       R"(again.","ok":false})" "\n");
    EXPECT_EQ(run.err, "$ modprobe apfs\nmodprobe: FATAL: Module apfs not found in directory /lib/modules/6.1.0\n");
    EXPECT_FALSE(fs::exists(dir("mac")));
    EXPECT_THAT(stand_.calls("mount"), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(records()));
}

TEST_F(MountCommand, FolderBelowAFileIsRefusedBeforeAnythingIsMade) {
    // A plain file where a parent folder should be.
    test::write_file(mnt_ / "plain-file", "x");
    // mkdir -p could not get through, and the kernel says ENOTDIR: refused as the folder is resolved.
    const std::string folder = (mnt_ / "plain-file" / "below").string();
    // Refused with status 3 as folder-not-a-folder, the same code as a folder that is a file, and
    // mount is never called.
    CliRun run = cli({"--json", "--elevated", "mount", "-p", "sdb1", "-d", folder});
    EXPECT_EQ(run.status, 3);
    auto reply = nlohmann::json::parse(run.out);
    EXPECT_EQ(reply["error"], "folder-not-a-folder");
    EXPECT_EQ(reply["message"], "The mount folder exists and isn't a folder.");
    EXPECT_THAT(stand_.calls("mount"), ::testing::IsEmpty());
}

struct MountFailure {
    const char* name;
    std::vector<std::string> args;
    const char* program;  // the stand-in that fails
    std::string said;     // what it prints on standard error
    // Only the part after "Mounting <device> failed: ", which the test puts in front.
    std::string message;  // after "Mounting <device> failed: "
    const char* device;
    // Makes the apfs module available, so an APFS --rw --yes mount goes through the kernel driver
    // instead of needing packages.
    bool module = false;
};
void PrintTo(const MountFailure& c, std::ostream* os) { *os << c.name; }

class FailingMount : public MountCommand, public ::testing::WithParamInterface<MountFailure> {};

TEST_P(FailingMount, RemovesTheNewFolderAndRecordsNothing) {
    const MountFailure& c = GetParam();
    if (c.module) make_module_available();
    stand_.add(c.program, 32, c.said);
    const std::string folder = (mnt_ / "deep" / "new").string();
    std::vector<std::string> args{"--json", "--elevated", "mount", "-d", folder};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = cli(args);
    EXPECT_EQ(run.status, 5);
    nlohmann::json expected = {{"ok", false}, {"error", "mount-failed"},
                               {"message", std::string("Mounting ") + c.device + " failed: " + c.message}};
    EXPECT_EQ(run.out, expected.dump() + "\n");
    EXPECT_EQ(stand_.calls(c.program).size(), 1u);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_directory(mnt_ / "deep"));  // only the last component goes
    EXPECT_FALSE(fs::exists(records()));
}

// The apfs-fuse case prints nothing, so the message falls back to the program's name and exit
// status, 32. The NTFS case writes no filesystems file, so ntfs3 is chosen and the missing-driver
// hint is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingMount,
    ::testing::Values(
        MountFailure{"Ext4HasNoHint", {"-p", "sdb4"}, "mount", "mount: wrong fs type, bad option, bad superblock.",
                     "mount: wrong fs type, bad option, bad superblock.", "/dev/sdb4"},
        MountFailure{"ApfsKernelDriverGetsTheFileVaultHint", {"-p", "sdb2", "--rw", "--yes"}, "mount",
                     "mount: /x: can't read superblock", "mount: /x: can't read superblock" + kFileVaultHint,
                     "/dev/sdb2", true},
        MountFailure{"ApfsFuseGetsTheFileVaultHint", {"-p", "sdb2"}, "apfs-fuse", "",
                     "apfs-fuse failed (exit status: 32)" + kFileVaultHint, "/dev/sdb2"},
        // The test's kernel has neither NTFS driver: ntfs3 is asked for, and the message says why it failed.
        MountFailure{"NtfsWithoutADriverSaysSo", {"-p", "sdb1"}, "mount",
                     "mount: /x: unknown filesystem type 'ntfs3'.",
                     "mount: /x: unknown filesystem type 'ntfs3'." + kNoNtfsDriver, "/dev/sdb1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The program ended well, yet nothing is mounted on the folder: that is told, with no hint about the
// volume, and the folder made for it goes.
TEST_F(MountCommand, AMountThatLeftNothingThereIsToldAsSuch) {
    // Each case is one program that ends with status 0 yet adds no line to the table.
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* device;
    } cases[] = {{"mount", {"-p", "sdb1"}, "/dev/sdb1"}, {"apfs-fuse", {"-p", "sdb2"}, "/dev/sdb2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        stand_.add(c.program);
        // The same folder for both cases; the first case removes it, so the second starts from
        // scratch.
        const std::string folder = (mnt_ / "deep" / "new").string();
        std::vector<std::string> args{"--json", "--elevated", "mount", "-d", folder};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliRun run = cli(args);
        // Success from the program is not taken at its word: the table has nothing at the folder,
        // so the run fails with status 5 and removes the folder it made.
        EXPECT_EQ(run.status, 5);
        EXPECT_EQ(nlohmann::json::parse(run.out),
                  (nlohmann::json{{"ok", false},
                                  {"error", "mount-failed"},
                                  {"message", std::string("Mounting ") + c.device + " failed: " + c.program +
                                                  " ended without an error, but nothing is mounted at " + folder +
                                                  "."}}));
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(fs::is_directory(mnt_ / "deep"));
        EXPECT_FALSE(fs::exists(records()));
    }
}

TEST_F(MountCommand, NtfsOnAKernelWithADriverGetsNoHint) {
    // Lines in the filesystems list are tab-led; "nodev" marks a virtual one. Listing ntfs makes
    // the program choose -t ntfs over ntfs3, and a kernel with a driver gets no hint.
    test::write_file(tmp_ / "filesystems", "nodev\tproc\n\tntfs\n");
    stand_.add("mount", 32, "mount: /x: wrong fs type, bad option, bad superblock on /dev/sdb1.");
    CliRun run = cli({"--json", "--elevated", "mount", "-p", "sdb1", "-d", dir("win")});
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(stand_.calls_in("mount"),
              (CallsIn{mount_call({"-t", "ntfs", "-o", "ro,uid=1000,gid=100", "/dev/sdb1", dir("win")})}));
    EXPECT_EQ(nlohmann::json::parse(run.out)["message"],
              "Mounting /dev/sdb1 failed: mount: /x: wrong fs type, bad option, bad superblock on /dev/sdb1.");
}

// The type the plan names is the running kernel's driver, in every form the plan is shown.
TEST_F(MountCommand, PlanShowsTheKernelsNtfsDriver) {
    // Whichever driver the list names is the -t value in the text plan, in the dry run under
    // --json, and at index 2 of the JSON command.
    for (const char* driver : {"ntfs", "ntfs3"}) {
        SCOPED_TRACE(driver);
        test::write_file(tmp_ / "filesystems", std::string("\text4\n\t") + driver + "\n");
        const std::string command = std::string("mount -t ") + driver + " -o ro,uid=1000,gid=100 /dev/sdb1 /mnt/Windows";
        CliRun text = cli({"plan", "-p", "sdb1"});
        EXPECT_EQ(text.out, "sudo mkdir -p /mnt/Windows\nsudo " + command + "\n");
        CliRun dry = cli({"--json", "mount", "--dry-run", "-p", "sdb1"});
        EXPECT_EQ(dry.out, "sudo mkdir -p /mnt/Windows\nsudo " + command + "\n");
        CliRun json = cli({"--json", "plan", "-p", "sdb1"});
        EXPECT_EQ(nlohmann::json::parse(json.out)["plan"]["command"][2], driver);
    }
}

// In text mode mount's stderr is passed through first, then the error line. A folder that was
// there before the run is kept.
TEST_F(MountCommand, FailingMountKeepsAFolderThatWasThere) {
    fs::create_directories(dir("kept"));
    stand_.add("mount", 1, "mount: nope");
    CliRun run = cli({"--elevated", "mount", "-p", "sdb1", "-d", dir("kept")});
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.err, "mount: nope\n" + error_line("Mounting /dev/sdb1 failed: mount: nope" + kNoNtfsDriver));
    EXPECT_TRUE(fs::is_directory(dir("kept")));
}

// ---- HFS+ read-only fallback ----

struct Fallback {
    const char* name;
    bool rw;
    // The options the kernel gives the new mount: per mount, then the superblock's.
    const char* mount_options;
    const char* super_options;
    std::string err;
    // What the reply's read_write and message must say, taken from the table and not from what was
    // asked.
    bool read_write;  // what the reply must say the mount is
};
void PrintTo(const Fallback& c, std::ostream* os) { *os << c.name; }

class HfsFallback : public MountCommand, public ::testing::WithParamInterface<Fallback> {};

TEST_P(HfsFallback, WarnsOnlyWhenAWriteMountCameUpReadOnly) {
    const Fallback& c = GetParam();
    // The stand-in mount puts its mount into the kernel table the way the kernel would.
    stand_.add_script("mount", test::kStandInTarget + "printf '40 30 8:19 / %s " + c.mount_options +
                                   " shared:1 - hfsplus /dev/sdb3 " + c.super_options +
                                   "\\n' \"$target\" >> \"$TUVREK_DISK_MOUNTINFO\"\nexit 0");
    const std::string echo = std::string("$ mount -t hfsplus -o ") + (c.rw ? "rw" : "ro") +
                             ",uid=1000,gid=100 /dev/sdb3 " + dir("oldmac") + "\n";
    // "(read/write)" only when the table shows the mount writable.
    const std::string message =
        "Mounted /dev/sdb3 at " + dir("oldmac") + (c.read_write ? " (read/write)." : " (read-only).");
    for (const bool json : {true, false}) {
        test::write_file(mountinfo_, "");
        std::vector<std::string> args{"--elevated", "mount", "-p", "sdb3", "-d", dir("oldmac")};
        if (json) args.insert(args.begin(), "--json");
        if (c.rw) args.push_back("--rw");
        CliRun run = cli(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // Under --json the echo moves to stderr before the warnings; in text mode it is on stdout
        // before the message, and only warnings are on stderr.
        if (json) {
            EXPECT_EQ(run.err, echo + c.err);
            const auto reply = nlohmann::json::parse(run.out);
            EXPECT_EQ(reply["ok"], true);
            EXPECT_EQ(reply["message"], message);
            EXPECT_EQ(reply["read_write"], c.read_write);
        } else {
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(run.out, echo + message + "\n");
        }
    }
}

// Asking --rw on HFS+ always brings the HFS warning. When the mount then comes up read-only,
// whether in its own options or only the superblock's, the journal warning comes first. Asking
// read-only brings no warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, HfsFallback,
    ::testing::Values(
        Fallback{"WriteCameUpReadOnly", true, "ro,relatime", "ro", warning(journal_warning("/dev/sdb3")) + warning(kHfs),
                 false},
        // The kernel's own answer for a journaled volume: only the superblock options say ro.
        Fallback{"WriteKeptReadOnlyBySuperblock", true, "rw,relatime", "ro,umask=22,uid=1000,gid=100",
                 warning(journal_warning("/dev/sdb3")) + warning(kHfs), false},
        Fallback{"WriteCameUpReadWrite", true, "rw,relatime", "rw,umask=22,uid=1000,gid=100", warning(kHfs), true},
        Fallback{"ReadOnlyAsAsked", false, "ro,relatime", "ro", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- any write mount the kernel kept read-only ----

struct KeptReadOnly {
    const char* name;
    const char* partition;
    const char* device;
    const char* fstype;
    std::string options;  // the mount command's -o
    const char* mount_options;
    const char* super_options;
    bool warned;  // the kernel kept it read-only, and the reply says so
    // Empty for ext4: its warning names no usual cause.
    std::string cause = "";         // the usual cause the warning names, after "says why"
    // Lines already in the table, so a case can show that a name which isn't UTF-8 doesn't stop
    // the table being read.
    std::string table_before = "";  // the mount table before the mount
};

// A user's own mount under a name that isn't UTF-8 (Latin-1), which the kernel writes as it is.
const std::string kLatin1Mount = "61 1 0:61 / /home/u/Fotograf\xED" "as rw,nosuid - fuse.sshfs u@nas: rw\n";
void PrintTo(const KeptReadOnly& c, std::ostream* os) { *os << c.name; }

class KernelKeptReadOnly : public MountCommand, public ::testing::WithParamInterface<KeptReadOnly> {};

TEST_P(KernelKeptReadOnly, TheReplyAndAWarningSaySo) {
    const KeptReadOnly& c = GetParam();
    stand_.add_script("mount", test::kStandInTarget + "printf '40 30 8:17 / %s " + c.mount_options + " shared:1 - " +
                                   c.fstype + " " + c.device + " " + c.super_options +
                                   "\\n' \"$target\" >> \"$TUVREK_DISK_MOUNTINFO\"\nexit 0");
    const std::string folder = dir("drive");
    const std::string echo =
        std::string("$ mount -t ") + c.fstype + " -o " + c.options + " " + c.device + " " + folder + "\n";
    // The warning names the device, points to dmesg and adds the usual cause; a mount that stayed
    // writable gets none of it.
    const std::string told = c.warned ? warning(std::string(c.device) +
                                                " was mounted read-only: the kernel kept it from writing, and "
                                                "`dmesg` says why" + c.cause + ".")
                                      : "";
    // Nothing can be written on a mount that came up read-only: the owners don't matter then.
    const std::string after = c.fstype == std::string("ext4") && !c.warned ? warning(kOwners) : "";
    const std::string message =
        "Mounted " + std::string(c.device) + " at " + folder + (c.warned ? " (read-only)." : " (read/write).");
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "text");
        test::write_file(mountinfo_, c.table_before);
        fs::remove_all(folder);
        std::vector<std::string> args{"--elevated", "mount", "-p", c.partition, "-d", folder, "--rw"};
        if (json) args.insert(args.begin(), "--json");
        CliRun run = cli(args);
        ASSERT_EQ(run.status, 0) << run.err;
        if (json) {
            EXPECT_EQ(run.err, echo + told + after);
            const auto reply = nlohmann::json::parse(run.out);
            EXPECT_EQ(reply["message"], message);
            EXPECT_EQ(reply["read_write"], !c.warned);
        } else {
            EXPECT_EQ(run.err, told + after);
            EXPECT_EQ(run.out, echo + message + "\n");
        }
    }
}

// Appended for NTFS that came up read-only.
const std::string kWindowsCause = " (a Windows volume left hibernated or with Fast Startup on is the usual case)";
// Appended for FAT that came up read-only.
const std::string kNotCleanlyRemoved = " (a volume that wasn't cleanly removed is the usual case)";

// NtfsSuperblockOnly shows that ro in the superblock options alone counts as kept read-only. The
// two Latin-1 cases put a non-UTF-8 mount line first in the table, and both the read-only and the
// writable outcome must still be read right.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelKeptReadOnly,
    ::testing::Values(
        KeptReadOnly{"HibernatedWindows", "sdb1", "/dev/sdb1", "ntfs3", "rw,uid=1000,gid=100", "ro,relatime",
                     "ro,uid=1000,gid=100", true, kWindowsCause},
        KeptReadOnly{"NtfsSuperblockOnly", "sdb1", "/dev/sdb1", "ntfs3", "rw,uid=1000,gid=100", "rw,relatime",
                     "ro,uid=1000,gid=100", true, kWindowsCause},
        KeptReadOnly{"FatNotCleanlyRemoved", "sdb7", "/dev/sdb7", "vfat", "rw,uid=1000,gid=100", "ro,relatime",
                     "ro,uid=1000,gid=100", true, kNotCleanlyRemoved},
        KeptReadOnly{"Ext4WithErrors", "sdb4", "/dev/sdb4", "ext4", "rw", "ro,relatime", "ro,errors=remount-ro",
                     true},
        KeptReadOnly{"Ext4BesideANameThatIsntUtf8", "sdb4", "/dev/sdb4", "ext4", "rw", "ro,relatime",
                     "ro,errors=remount-ro", true, "", kLatin1Mount},
        KeptReadOnly{"Ext4Writable", "sdb4", "/dev/sdb4", "ext4", "rw", "rw,relatime", "rw", false, "", kLatin1Mount},
        KeptReadOnly{"NtfsWritable", "sdb1", "/dev/sdb1", "ntfs3", "rw,uid=1000,gid=100", "rw,relatime",
                     "rw,uid=1000,gid=100", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --startup ----

std::string ntfs_entry(const std::string& uuid, const std::string& target) {
    // The exact TOML the program writes for an NTFS entry, with keys in this order. read_write is
    // false because no --rw was given. The uuid passed in these tests is the one the fixture gives
    // sdb1, in upper case.
    return "[[mount]]\nuuid = \"" + uuid + "\"\ntarget = \"" + target +
           "\"\nread_write = false\nuid = 1000\ngid = 100\nfilesystem = \"NTFS\"\n";
}

// With --startup, `systemctl enable` is run and echoed after the mount, before the final message.
// The configuration file is the header plus the new entry.
TEST_F(MountCommand, StartupWritesTheEntryAndEnablesTheService) {
    const std::string folder = dir("win");
    CliRun run = cli({"--elevated", "mount", "-p", "sdb1", "-d", folder, "--startup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "$ mount -t ntfs3 -o ro,uid=1000,gid=100 /dev/sdb1 " + folder + "\n$ systemctl enable " +
                           kStartupUnit + "\nMounted /dev/sdb1 at " + folder +
                           " (read-only). It will be mounted at startup too.\n");
    EXPECT_EQ(test::read_file(conf_), kConfigHeader + ntfs_entry("0A1B2C3D4E5F6071", folder));
    EXPECT_EQ(stand_.calls("systemctl"), (Calls{{"enable", kStartupUnit}}));
}

// The entry with the same UUID is dropped though its case differs, and so is the one with the same
// folder. The unrelated entry is kept, rewritten with an explicit read_write = false. The new
// entry goes at the end.
TEST_F(MountCommand, StartupReplacesEntriesOfTheSameUuidOrFolderAtTheEnd) {
    const std::string folder = dir("win");
    test::write_file(conf_, "[[mount]]\nuuid = \"0a1b2c3d4e5f6071\"\ntarget = \"/mnt/old\"\nuid = 1\ngid = 1\n\n"
                            "[[mount]]\nuuid = \"AAAA-BBBB\"\ntarget = \"/mnt/usb\"\nuid = 1000\ngid = 1000\n\n"
                            "[[mount]]\nuuid = \"CCCC-DDDD\"\ntarget = \"" + folder + "\"\nuid = 2\ngid = 2\n");
    CliRun run = cli({"--elevated", "mount", "-p", "sdb1", "-d", folder, "--startup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(conf_),
              kConfigHeader +
                  "[[mount]]\nuuid = \"AAAA-BBBB\"\ntarget = \"/mnt/usb\"\nread_write = false\nuid = 1000\ngid = 1000\n\n" +
                  ntfs_entry("0A1B2C3D4E5F6071", folder));
}

// A file renamed into place is saved, even when its folder can't be flushed after it: that is a warning,
// and the startup service is enabled for the entry saved.
TEST_F(MountCommand, StartupWithFoldersThatCantBeFlushedSavesWarnsAndEnables) {
    const std::string folder = dir("win");
    RunOptions o = options();
    test::preload_folder_fsync_failure(o);
    CliRun run = cli({"--json", "--elevated", "mount", "-p", "sdb1", "-d", folder, "--startup"}, o);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["message"],
              "Mounted /dev/sdb1 at " + folder + " (read-only). It will be mounted at startup too.");
    // The warning text for one file whose folder couldn't be flushed.
    auto not_flushed = [](const fs::path& file) {
        return warning(file.string() + " is saved, but its folder couldn't be flushed to disk (Input/output error "
                                       "(os error 5)): after a power loss it may be the old one again.");
    };
    EXPECT_THAT(run.err, ::testing::HasSubstr(not_flushed(records())));
    EXPECT_THAT(run.err, ::testing::HasSubstr(not_flushed(conf_) + "$ systemctl enable " + kStartupUnit + "\n"));
    EXPECT_EQ(test::read_file(records()), record_file({{"/dev/sdb1", folder, true}}));
    EXPECT_EQ(test::read_file(conf_), kConfigHeader + ntfs_entry("0A1B2C3D4E5F6071", folder));
    EXPECT_EQ(stand_.calls("systemctl"), (Calls{{"enable", kStartupUnit}}));
}

// systemctl failing leaves the status at 0 and the reply's message as for a success; stderr ends
// with its echo, its own words and a warning. The entry stays saved.
TEST_F(MountCommand, FailingEnableIsOnlyAWarning) {
    stand_.add("systemctl", 1, "Failed to enable unit: Unit file tuvrek-disk-automount.service does not exist.");
    const std::string folder = dir("win");
    CliRun run = cli({"--json", "--elevated", "mount", "-p", "sdb1", "-d", folder, "--startup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["message"],
              "Mounted /dev/sdb1 at " + folder + " (read-only). It will be mounted at startup too.");
    const std::string said = "Failed to enable unit: Unit file tuvrek-disk-automount.service does not exist.";
    EXPECT_THAT(run.err, ::testing::EndsWith("$ systemctl enable " + kStartupUnit + "\n" + said + "\n" +
                                             warning("Enabling " + kStartupUnit + " failed: " + said)));
    EXPECT_EQ(test::read_file(conf_), kConfigHeader + ntfs_entry("0A1B2C3D4E5F6071", folder));
}

// What would keep the entry from being added is found before anything is done: a mount never stands
// without the entry it was asked with.
TEST_F(MountCommand, StartupThatCantAddItsEntryMountsNothing) {
    const struct {
        const char* name;
        const char* partition;
        std::string config;  // empty: no file
        int status;
        std::string error;
        std::string message_start;
    } cases[] = {
        {"no_uuid", "sdb7", "", 3, "no-uuid", "/dev/sdb7 has no UUID to find it by at startup."},
        {"broken_configuration", "sdb1", "mount = 5\n", 1, "config", conf_.string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a configuration, then writes its own when it has one.
        fs::remove(conf_);
        if (!c.config.empty()) test::write_file(conf_, c.config);
        const std::string folder = dir(std::string("startup-") + c.name);
        CliRun run = cli({"--json", "--elevated", "mount", "-p", c.partition, "-d", folder, "--startup"});
        EXPECT_EQ(run.status, c.status);
        auto reply = nlohmann::json::parse(run.out);
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_THAT(reply["message"].get<std::string>(), ::testing::StartsWith(c.message_start));
        EXPECT_THAT(stand_.calls("mount"), ::testing::IsEmpty());
        EXPECT_THAT(stand_.calls("systemctl"), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(records()));
        EXPECT_FALSE(fs::exists(folder));
        if (c.config.empty()) EXPECT_FALSE(fs::exists(conf_));
        else EXPECT_EQ(test::read_file(conf_), c.config);
    }
}

// An entry that can't be saved once the mount stands: the failure says the mount stands.
TEST_F(MountCommand, StartupEntryNotSavedAfterTheMountTellsTheMount) {
    const std::string folder = dir("win");
    const std::string record = record_file({{"/dev/sdb1", folder, true}});
    const std::string entry = kConfigHeader + ntfs_entry("0A1B2C3D4E5F6071", folder);
    // If the entry were no longer than the record, the limit could not fail one without the other.
    ASSERT_LT(record.size(), entry.size());
    // The limit lasts only for the run inside the lambda; it is gone before the files are read
    // back.
    CliRun run = [&] {
        // Room for the record, not for the entry.
        test::ScopedFileSizeLimit limit(record.size());
        return cli({"--json", "--elevated", "mount", "-p", "sdb1", "-d", folder, "--startup"});
    }();
    EXPECT_EQ(run.status, 1) << run.err;
    auto reply = nlohmann::json::parse(run.out);
    EXPECT_EQ(reply["error"], "config");
    EXPECT_THAT(reply["message"].get<std::string>(),
                ::testing::StartsWith("Mounted /dev/sdb1 at " + folder +
                                      " (read-only). It won't be mounted at startup: " + conf_.string()));
    EXPECT_EQ(test::read_file(records()), record);
    EXPECT_FALSE(fs::exists(conf_));
    EXPECT_THAT(stand_.calls("systemctl"), ::testing::IsEmpty());
}

// ---- the records of earlier mounts ----

// One element of the wrong shape costs no other record: the mount keeps every one that reads, and the
// file as it was is kept aside beside it, with a warning saying where.
TEST_F(MountCommand, ABadRecordAmongGoodOnesLosesNoneOfThem) {
    const std::string bad = "[\n" + std::string(R"(["/dev/sdc1","/mnt/one",true],)") + "\n" +
                            R"({"device":"/dev/sdc2","target":"/mnt/two","created_dir":"yes"},)" + "\n" +
                            R"(["/dev/sdc3","/mnt/three",true])" + "\n]\n";
    test::write_file(records(), bad);
    const std::string folder = dir("data");
    CliRun run = cli({"--elevated", "mount", "-p", "sdb4", "-d", folder});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(records()), record_file({{"/dev/sdc1", "/mnt/one", true},
                                                       {"/dev/sdc3", "/mnt/three", true},
                                                       {"/dev/sdb4", folder, true}}));
    const auto kept = test::names_starting(run_dir_, "mounts.json.bad.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_file(run_dir_ / kept[0]), bad);
    EXPECT_EQ(run.err, warning("Part of " + records().string() + " couldn't be read: the whole file is kept as " +
                               (run_dir_ / kept[0]).string() + ", and the records that could be read stay in use."));
}

// ---- refused requests ----

struct BadInput {
    // One refused request: what it sets up, and the reply it must get.
    const char* name;
    // Sets up the machine, then returns the arguments that follow the common prefix the test puts
    // in front.
    std::function<std::vector<std::string>(const fs::path& mnt, const fs::path& mountinfo)> prepare;
    std::string code;
    std::string message;
    int status;
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class RefusedMount : public MountCommand, public ::testing::WithParamInterface<BadInput> {};

// --yes and --startup are added so that no question or startup step can be what stops the request.
// The same request is run in text mode, then under --json, and both must leave the tree as it was.
TEST_P(RefusedMount, GivesItsCodeAndChangesNothing) {
    const BadInput& c = GetParam();
    std::vector<std::string> args = c.prepare(mnt_, mountinfo_);
    args.insert(args.begin(), {"--elevated", "mount", "--yes", "--startup"});
    const auto before = tree(tmp_.path());

    CliRun text = cli(args);
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, error_line(c.message));

    // The second run is the same request with --json in front.
    args.insert(args.begin(), "--json");
    CliRun json = cli(args);
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(json.out, nlohmann::json({{"ok", false}, {"error", c.code}, {"message", c.message}}).dump() + "\n");
    EXPECT_EQ(json.err, "");

    expect_nothing_done();
    // Neither the stand-ins' own records nor the lock the runs held are the machine's state.
    const std::set<std::string> lock{run_dir_.string(), (run_dir_ / "lock").string()};
    auto not_state = [&](const std::string& p) { return p.find("/stand/calls/") != std::string::npos || lock.count(p); };
    auto after = tree(tmp_.path());
    std::erase_if(after, not_state);
    std::set<std::string> expected = before;
    std::erase_if(expected, not_state);
    EXPECT_EQ(after, expected);
}

// Appends the folder option to a case's arguments.
std::vector<std::string> with_dir(std::vector<std::string> args, const fs::path& folder) {
    args.push_back("-d");
    args.push_back(folder.string());
    return args;
}

// Only an unknown partition exits 1; every other refusal exits 3. /dev/SDB1 is not found, since
// kernel names keep their case, unlike UUIDs. /usr/ counts as a folder with files in it. The
// already-mounted message lists both of the fixture's mount points.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMount,
    ::testing::Values(
        BadInput{"NoSuchPartition", [](auto& mnt, auto&) { return with_dir({"-p", "sdq9"}, mnt / "new"); },
                 "no-partition", "No partition sdq9. See `tuvrek-disk list`.", 1},
        BadInput{"UpperCaseKernelName", [](auto& mnt, auto&) { return with_dir({"-p", "/dev/SDB1"}, mnt / "new"); },
                 "no-partition", "No partition /dev/SDB1. See `tuvrek-disk list`.", 1},
        BadInput{"RelativeFolder", [](auto&, auto&) { return std::vector<std::string>{"-p", "sdb1", "-d", "mnt/x"}; },
                 "folder-not-absolute", kNotAbsolute, 3},
        BadInput{"SystemFolder", [](auto&, auto&) { return std::vector<std::string>{"-p", "sdb1", "-d", "/usr/"}; },
                 "folder-not-empty", kFolderNotEmpty, 3},
        BadInput{"FolderIsAFile",
                 [](auto& mnt, auto&) {
                     test::write_file(mnt / "file", "x");
                     return with_dir({"-p", "sdb1"}, mnt / "file");
                 },
                 "folder-not-a-folder", "The mount folder exists and isn't a folder.", 3},
        BadInput{"FolderNotEmpty",
                 [](auto& mnt, auto&) {
                     test::write_file(mnt / "full" / ".keep", "");
                     return with_dir({"-p", "sdb1"}, mnt / "full");
                 },
                 "folder-not-empty", kFolderNotEmpty, 3},
        BadInput{"FolderInUse",
                 [](auto& mnt, auto& mountinfo) {
                     fs::create_directories(mnt / "busy");
                     test::write_file(mountinfo, "36 35 98:0 / " + (mnt / "busy").string() +
                                                     " rw,relatime - tmpfs tmpfs rw\n");
                     return with_dir({"-p", "sdb1"}, mnt / "busy");
                 },
                 "folder-in-use", "Something is already mounted on that folder.", 3},
        // A user's mount under a name that isn't UTF-8 hides nothing of the table.
        BadInput{"FolderInUseBesideANameThatIsntUtf8",
                 [](auto& mnt, auto& mountinfo) {
                     fs::create_directories(mnt / "busy");
                     test::write_file(mountinfo, kLatin1Mount + "36 35 98:0 / " + (mnt / "busy").string() +
                                                     " rw,relatime - tmpfs tmpfs rw\n");
                     return with_dir({"-p", "sdb1"}, mnt / "busy");
                 },
                 "folder-in-use", "Something is already mounted on that folder.", 3},
        BadInput{"VolumeOnNtfs", [](auto& mnt, auto&) { return with_dir({"-p", "sdb1", "--volume", "0"}, mnt / "n"); },
                 "volume-not-apfs", "A volume number only applies to APFS partitions.", 3},
        BadInput{"Encrypted", [](auto& mnt, auto&) { return with_dir({"-p", "sdb5"}, mnt / "n"); }, "encrypted",
                 "This partition is encrypted with LUKS. Unlock it first; unlocking isn't supported here yet.", 3},
        BadInput{"Unsupported", [](auto& mnt, auto&) { return with_dir({"-p", "sdb6"}, mnt / "n"); }, "unsupported",
                 "Mounting squashfs partitions isn't supported.", 3},
        BadInput{"NoFilesystem", [](auto& mnt, auto&) { return with_dir({"-p", "sdb8"}, mnt / "n"); },
                 "no-filesystem", "This partition has no filesystem to mount.", 3},
        BadInput{"SystemPartition", [](auto& mnt, auto&) { return with_dir({"-p", "nvme0n1p2"}, mnt / "n"); },
                 "system-partition", "This partition is part of the running system (mounted at /).", 3},
        BadInput{"AlreadyMounted", [](auto& mnt, auto&) { return with_dir({"-p", "nvme0n1p3"}, mnt / "n"); },
                 "already-mounted", "This partition is already mounted at /mnt/spare, /srv/spare.", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- questions on a terminal ----

struct PtyRun {
    // Stays -1 if forkpty fails and nothing was run.
    int status = -1;
    // Stdout and stderr together, as the terminal shows them, with "\r\n" line ends.
    std::string output;
    bool asked = false;
};

// The end of every yes-or-no question. Counting it tells how many questions were asked.
constexpr std::string_view kPrompt = "[y/N] ";

// Counts each appearance of the prompt in the output so far; the search starts again one character
// after each one found.
std::size_t prompts_in(const std::string& output) {
    std::size_t count = 0;
    for (std::size_t at = output.find(kPrompt); at != std::string::npos; at = output.find(kPrompt, at + 1)) ++count;
    return count;
}

// Runs the program on a pseudo-terminal. After each read, `react` sees all the output so far and gives
// what to type then (nothing: "").
PtyRun run_on_terminal(const std::vector<std::string>& args, const RunOptions& options,
                       const std::function<std::string(const std::string& so_far)>& react) {
    // Copies each NAME=value entry of the test's environment; entries without "=" are skipped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string item = *e;
        auto eq = item.find('=');
        if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    for (const auto& name : options.unset) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_items, argv{test::cli_binary()};
    for (const auto& [k, v] : env) env_items.push_back(k + "=" + v);
    argv.insert(argv.end(), args.begin(), args.end());
    // Pointers into the strings above; the strings outlive the exec, which happens at once in the
    // child.
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env_items) envp.push_back(e.data());
    envp.push_back(nullptr);

    PtyRun result;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // On failure the result keeps status -1, and asked false.
    if (pid < 0) return result;
    if (pid == 0) {
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // A 100 ms poll, so the deadline is checked even while the program is silent.
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(master, buf, sizeof buf);
        // On Linux, reading the master once the program's side is closed fails with EIO, which
        // ends the loop.
        if (got <= 0) break;  // EIO: the program's side of the terminal is closed
        result.output.append(buf, static_cast<std::size_t>(got));
        // `react` sees all the output so far, not just the new bytes, so it can count prompts
        // across reads.
        const std::string typed = react(result.output);
        if (!typed.empty() && ::write(master, typed.data(), typed.size()) < 0) break;
    }
    // Only a run that outlived the deadline is killed; a loop that ended on EIO leaves the program
    // to be reaped.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // A normal exit gives its code. A death by signal gives 128 plus the signal, like a shell; a
    // run killed at the deadline gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.asked = prompts_in(result.output) > 0;
    return result;
}

// Types the answer once it asks.
PtyRun run_on_terminal(const std::vector<std::string>& args, const RunOptions& options, const std::string& answer) {
    return run_on_terminal(args, options, [&](const std::string& so_far) {
        return prompts_in(so_far) == 1 && so_far.ends_with(kPrompt) ? answer + "\n" : "";
    });
}

// One question and one typed answer: whether the run must go on.
struct Question {
    const char* name;
    bool install;  // "Install them now?", else "Mount it read/write anyway?"
    const char* typed;
    // Whether the answer must count as yes.
    bool yes;
};
void PrintTo(const Question& c, std::ostream* os) { *os << c.name; }

class AskedOnTerminal : public MountCommand, public ::testing::WithParamInterface<Question> {};

// The install question comes up when apfs-fuse is missing; the write question comes up with the
// module available and --rw. The question must appear with its exact wording. A yes goes on to
// mount, with the install or modprobe it needs. Anything else ends with status 4 for the install,
// 3 for the write, and nothing done.
TEST_P(AskedOnTerminal, OnlyYesGoesOn) {
    const Question& q = GetParam();
    const std::string folder = dir("mac");
    std::vector<std::string> args{"--elevated", "mount", "-p", "sdb2", "-d", folder};
    if (q.install) {
        apfs_fuse_comes_with_pacman();
    } else {
        make_module_available();
        args.push_back("--rw");
    }
    PtyRun run = run_on_terminal(args, options(), q.typed);
    ASSERT_TRUE(run.asked) << run.output;
    if (q.install) {
        EXPECT_THAT(run.output, ::testing::HasSubstr("Mounting this needs packages that aren't installed: "
                                                     "apfs-fuse-git\r\nInstall them now? [y/N] "));
    } else {
        EXPECT_THAT(run.output, ::testing::HasSubstr(kApfsWrite + "\r\nMount it read/write anyway? [y/N] "));
    }
    if (q.yes) {
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_THAT(run.output, ::testing::HasSubstr("Mounted /dev/sdb2 at " + folder));
        if (q.install) {
            EXPECT_EQ(installs(), (Calls{{"-S", "--needed", "--noconfirm", "apfs-fuse-git"}}));
            EXPECT_EQ(stand_.calls("apfs-fuse").size(), 1u);
        } else {
            EXPECT_EQ(stand_.calls("modprobe"), (Calls{{"apfs"}}));
            EXPECT_EQ(stand_.calls("mount").size(), 1u);
        }
        EXPECT_TRUE(fs::is_directory(folder));
    } else {
        EXPECT_EQ(run.status, q.install ? 4 : 3) << run.output;
        EXPECT_THAT(run.output, ::testing::HasSubstr(q.install ? "Not mounted: it needs apfs-fuse-git."
                                                               : "Not mounted. Mount it read-only (without --rw)"));
        expect_nothing_done();
        EXPECT_FALSE(fs::exists(folder));
    }
}

// "y" and "yes" go on; "n" and an empty answer are refusals.
INSTANTIATE_TEST_SUITE_P(Cases, AskedOnTerminal,
                         ::testing::Values(Question{"InstallY", true, "y", true},
                                           Question{"InstallYes", true, "yes", true},
                                           Question{"InstallN", true, "n", false},
                                           Question{"InstallEmpty", true, "", false},
                                           Question{"WriteY", false, "y", true},
                                           Question{"WriteYes", false, "yes", true},
                                           Question{"WriteN", false, "n", false},
                                           Question{"WriteEmpty", false, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- no lock while a person answers ----

// Another change, run while a question waits: it goes on at once.
class WhileAsked : public MountCommand {
protected:
    CliRun another_change() const {
        RunOptions o = options();
        o.timeout_seconds = 10;
        // Each one mounts the same partition: the one before it is taken for undone.
        test::write_file(mountinfo_, "");
        return cli({"--elevated", "--json", "mount", "-p", "sdb4", "-d", dir("data"), "--yes"}, o);
    }
    void expect_it_went_on(const CliRun& run) const {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // "Waiting" on stderr would mean the other change found the lock held.
        EXPECT_EQ(run.err.find("Waiting"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_directory(dir("data")));
    }
    // The answer typed at each question; before it, the other change is run and checked.
    PtyRun answer_all(const std::vector<std::string>& args, const RunOptions& o, std::size_t* others) {
        return run_on_terminal(args, o, [&, answered = std::size_t{0}](const std::string& so_far) mutable {
            if (prompts_in(so_far) == answered || !so_far.ends_with(kPrompt)) return std::string();
            ++answered;
            expect_it_went_on(another_change());
            ++*others;
            return std::string("y\n");
        });
    }
};

struct Asking {
    const char* name;
    std::vector<std::string> args;
    bool install;  // "Install them now?", else "Mount it read/write anyway?"
};
void PrintTo(const Asking& c, std::ostream* os) { *os << c.name; }

class AskedWithoutTheLock : public WhileAsked, public ::testing::WithParamInterface<Asking> {};

// Each way of asking must let another change go on while it waits: exactly one question, a final
// status of 0, no "Waiting", and one install only in the install cases.
TEST_P(AskedWithoutTheLock, AnotherChangeGoesOnMeanwhile) {
    const Asking& c = GetParam();
    if (c.install) {
        apfs_fuse_comes_with_pacman();
    } else {
        make_module_available();
    }
    std::vector<std::string> args{"--elevated"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-p", "sdb2", "-d", dir("mac")});
    std::size_t others = 0;
    const PtyRun run = answer_all(args, options(), &others);
    EXPECT_EQ(others, 1u);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output,
                ::testing::HasSubstr(c.install ? "Install them now? [y/N] " : "Mount it read/write anyway? [y/N] "));
    EXPECT_EQ(run.output.find("Waiting"), std::string::npos) << run.output;
    EXPECT_EQ(installs().size(), c.install ? 1u : 0u);
}

// The questions of `automount add` are asked without the lock too, like those of `mount`.
INSTANTIATE_TEST_SUITE_P(Cases, AskedWithoutTheLock,
                         ::testing::Values(Asking{"MountWrite", {"mount", "--rw"}, false},
                                           Asking{"MountInstall", {"mount"}, true},
                                           Asking{"AutomountAddWrite", {"automount", "add", "--rw"}, false},
                                           Asking{"AutomountAddInstall", {"automount", "add"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver went while the person answered: under the lock the plan needs packages that weren't
// agreed to, so the lock is let go again while that is asked.
TEST_F(WhileAsked, WhatChangedMeanwhileIsAskedAgain) {
    make_module_available();
    const std::string folder = dir("mac");
    std::size_t others = 0;
    const PtyRun run = run_on_terminal(
        {"--elevated", "mount", "--rw", "-p", "sdb2", "-d", folder},
        options(), [&, answered = std::size_t{0}](const std::string& so_far) mutable {
            if (prompts_in(so_far) == answered || !so_far.ends_with(kPrompt)) return std::string();
            if (++answered == 1) fs::remove(sys_module_ / "apfs");
            expect_it_went_on(another_change());
            ++others;
            return std::string("y\n");
        });
    EXPECT_EQ(others, 2u);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string packages = "linux-apfs-rw-dkms-git dkms linux-headers";
    EXPECT_THAT(run.output, ::testing::HasSubstr("Mount it read/write anyway? [y/N] y\r\n"
                                                 "Mounting this needs packages that aren't installed: " +
                                                 packages + "\r\nInstall them now? [y/N] "));
    EXPECT_EQ(installs(),
              (Calls{{"-S", "--needed", "--noconfirm", "linux-apfs-rw-dkms-git", "dkms", "linux-headers"}}));
    ASSERT_FALSE(stand_.calls_in("mount").empty());
    EXPECT_EQ(stand_.calls_in("mount").back(),
              mount_call({"-t", "apfs", "-o", "readwrite,uid=1000,gid=100", "/dev/sdb2", folder}));
}

// The drives are read again once the lock is had: a partition that became APFS while the run waited
// for another makes its --rw an experimental write, asked on a terminal, or taken as agreed with --yes.
TEST_F(WhileAsked, AWriteThatBecameExperimentalWhileWaitingIsAskedOrTakenWithYes) {
    make_module_available();
    const std::string as_found = test::read_file(test::fixture_path("lsblk-mount-drives.json"));
    nlohmann::json drives = nlohmann::json::parse(as_found);
    // The first device's partitions in the fixture; only sdb4 becomes APFS.
    for (auto& partition : drives["blockdevices"][0]["children"])
        if (partition["name"] == "sdb4") partition["fstype"] = "apfs";
    const fs::path lsblk = tmp_ / "lsblk.json";
    RunOptions o = options();
    o.env["TUVREK_DISK_LSBLK_JSON"] = lsblk.string();

    for (const bool yes : {false, true}) {
        // Each pass starts from the fixture as found, with an empty table, so the run first sees
        // sdb4 as ext4.
        test::write_file(lsblk, as_found);
        test::write_file(mountinfo_, "");
        const std::string folder = dir(yes ? "agreed" : "asked");
        std::vector<std::string> args{"--elevated", "mount", "--rw", "-p", "sdb4", "-d", folder};
        if (yes) args.push_back("--yes");
        // A fresh held lock for each pass. Resetting the pointer releases the lock, and the null
        // check makes the change happen only once per pass.
        auto other = std::make_unique<test::HeldLock>(run_dir_);
        const PtyRun run = run_on_terminal(args, o, [&](const std::string& so_far) {
            if (other && so_far.find("Waiting for another tuvrek-disk to finish…") != std::string::npos) {
                test::write_file(lsblk, drives.dump());
                other.reset();
            }
            return prompts_in(so_far) == 1 && so_far.ends_with(kPrompt) ? std::string("y\n") : std::string();
        });
        EXPECT_EQ(run.status, 0) << run.output;
        // Without --yes exactly one question is asked, printed after the waiting line; with --yes,
        // none at all.
        EXPECT_EQ(prompts_in(run.output), yes ? 0u : 1u) << run.output;
        if (!yes) {
            const std::string waited_then_asked = "Waiting for another tuvrek-disk to finish…\r\n"
                                                  "\x1b[33mWarning:\x1b[0m " +
                                                  kApfsWrite + "\r\nMount it read/write anyway? [y/N] ";
            EXPECT_THAT(run.output, ::testing::HasSubstr(waited_then_asked));
        }
        EXPECT_THAT(run.output, ::testing::HasSubstr("Mounted /dev/sdb4 at " + folder + " (read/write)."));
        ASSERT_FALSE(stand_.calls_in("mount").empty());
        EXPECT_EQ(stand_.calls_in("mount").back(),
                  mount_call({"-t", "apfs", "-o", "readwrite,uid=1000,gid=100", "/dev/sdb4", folder}));
    }
}

}  // namespace
}  // namespace tuvrek
