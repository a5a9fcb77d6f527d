// A folder typed any way (a trailing slash, "..", a symbolic link, relative to the working folder) is
// the folder the kernel will take: the guards of mount and unmount, the record, the commands and the
// reply all use that one path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "texts.hpp"
#include "tuvrek/config.hpp"
#include "tuvrek/records.hpp"

namespace tuvrek::test {
namespace {

using Args = std::vector<std::string>;
using CliRun = Run;

// One hermetic machine with a folder F that this system mounted (and made), and ways to reach it.
struct Machine {
    // dir is declared first because tools, root and folder are initialized from it, in declaration
    // order.
    TempDir dir;
    StandIns tools{dir / "tools"};
    fs::path root = dir.path();
    fs::path folder = root / "mnt" / "F";

    // F is a real folder listed in the mount table as mounted from /dev/sdb1. Its record's last
    // field is true, marking the folder as made by this system. link-to-boot leads outside the
    // machine's root, to the host's /boot.
    Machine() {
        fs::create_directories(folder);
        fs::create_directories(root / "mnt" / "y");
        fs::create_symlink(folder, root / "link-to-F");
        fs::create_symlink("/boot", root / "link-to-boot");
        fs::create_directories(root / "sys-module");
        fs::create_directories(root / "modules");
        write_file(root / "mountinfo", "90 1 8:1 / " + folder.string() + " rw,relatime - ext4 /dev/sdb1 rw\n");
        write_records({Record{"/dev/sdb1", folder.string(), true}});
        add_mount_table_standins(tools);
        for (const char* name : {"lsof", "modprobe", "systemctl", "pacman"}) tools.add(name);
        tools.add("modinfo", 1);
    }
    // The library's record functions find their folder through TUVREK_DISK_RUN_DIR, so it is set
    // to the machine's run folder for the call. A failed write fails the test at this point.
    void write_records(const std::vector<Record>& records) const {
        ScopedEnv env;
        env.set("TUVREK_DISK_RUN_DIR", (root / "run").string());
        ASSERT_TRUE(write_mount_records(records));
    }
    std::vector<Record> records() const {
        ScopedEnv env;
        env.set("TUVREK_DISK_RUN_DIR", (root / "run").string());
        return read_mount_records();
    }
    CliRun cli(const Args& args, const std::string& lsblk, const std::string& cwd = "") const {
        RunOptions options = hermetic_options(root, tools.bin().string() + ":/usr/bin:/bin");
        options.env["TUVREK_DISK_LSBLK_JSON"] = fixture_path(lsblk);
        options.cwd = cwd;
        Args argv{"--elevated", "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_cli(argv, options);
    }
};

// typed builds the argument from the machine, because most spellings depend on its temporary root.
struct Spelling {
    const char* name;
    // The folder as typed, and the working folder it is typed in (empty: the test's own).
    std::function<std::string(const Machine&)> typed;
    std::function<std::string(const Machine&)> cwd = [](const Machine&) { return std::string(); };
};
// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const Spelling& c, std::ostream* os) { *os << c.name; }

// The lambda captures a pointer to a string literal, which lives for the whole program.
Spelling fixed(const char* name, const char* text) {
    return Spelling{name, [text](const Machine&) { return std::string(text); }};
}

// The folders of the running system and the kernel's own mounts, however spelled.
const std::vector<Spelling> kSystemSpellings = {
    fixed("mnt_dotdot", "/mnt/.."),
    fixed("root_dot", "/."),
    fixed("double_slash_usr", "//usr"),
    fixed("usr_dot", "/usr/."),
    fixed("var_dotdot", "/var/.."),
    fixed("triple_slash_home", "///home"),
    fixed("proc", "/proc"),
    fixed("below_proc", "/proc/x"),
    fixed("below_sys", "/sys/fs"),
    fixed("dev_shm", "/dev/shm"),
    fixed("run", "/run"),
    Spelling{"link_to_boot", [](const Machine& m) { return (m.root / "link-to-boot").string(); }},
    Spelling{"dot_in_root", [](const Machine&) { return std::string("."); }, [](const Machine&) { return std::string("/"); }},
    Spelling{"dotdot_below_root", [](const Machine&) { return std::string(".."); },
             [](const Machine&) { return std::string("/mnt"); }},
};

// F itself, spelled otherwise.
const std::vector<Spelling> kSpellingsOfF = {
    Spelling{"trailing_slash", [](const Machine& m) { return m.folder.string() + "/"; }},
    Spelling{"trailing_slashes", [](const Machine& m) { return m.folder.string() + "//"; }},
    Spelling{"dot_inside", [](const Machine& m) { return (m.root / "mnt" / "." / "F").string(); }},
    Spelling{"dotdot_inside", [](const Machine& m) { return (m.root / "mnt" / "y" / ".." / "F").string(); }},
    Spelling{"link", [](const Machine& m) { return (m.root / "link-to-F").string(); }},
    Spelling{"relative", [](const Machine&) { return std::string("F"); },
             [](const Machine& m) { return (m.root / "mnt").string(); }},
};

// Parses without exceptions: output that isn't JSON gives a discarded value, so the comparisons
// that follow fail instead of throwing.
nlohmann::json reply_of(const CliRun& run) { return nlohmann::json::parse(run.out, nullptr, false); }

// ---- unmount ----

class UnmountSystemSpelling : public ::testing::TestWithParam<Spelling> {};

// Each system spelling, whether absolute, relative or through a link, must be refused with the
// exact reply, and umount must never run.
TEST_P(UnmountSystemSpelling, IsRefusedAndNothingRuns) {
    Machine m;
    const std::string typed = GetParam().typed(m);
    const CliRun run = m.cli({"unmount", "--lazy", typed}, "lsblk-unmount-drives.json", GetParam().cwd(m));
    // A /dev/ path names a partition, and none has that name.
    const bool device_path = typed.starts_with("/dev/");
    EXPECT_EQ(run.status, device_path ? 1 : 3) << run.out << run.err;
    const nlohmann::json refusal =
        device_path ? nlohmann::json{{"ok", false},
                                     {"error", "no-partition"},
                                     {"message", "No partition " + typed + ". See `tuvrek-disk list`."}}
                    : nlohmann::json{{"ok", false},
                                     {"error", "system-partition"},
                                     {"message", typed + " is part of the running system."}};
    // The message quotes the folder as typed, not as resolved: "/mnt/.." stays "/mnt/.." in the
    // reply.
    EXPECT_EQ(reply_of(run), refusal);
    EXPECT_TRUE(m.tools.calls("umount").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, UnmountSystemSpelling, ::testing::ValuesIn(kSystemSpellings),
                         [](const auto& info) { return std::string(info.param.name); });

class UnmountSpellingOfF : public ::testing::TestWithParam<Spelling> {};

// Every spelling resolves to F. umount gets F's resolved path and the reply names that path. The
// record is taken, and the folder is removed because the record marks it as made.
TEST_P(UnmountSpellingOfF, UnmountsFTakesItsRecordAndRemovesItsFolder) {
    Machine m;
    const CliRun run = m.cli({"unmount", GetParam().typed(m)}, "lsblk-unmount-drives.json", GetParam().cwd(m));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(reply_of(run), (nlohmann::json{{"ok", true},
                                             {"message", "Unmounted " + m.folder.string() + "."},
                                             {"target", m.folder.string()}}));
    EXPECT_EQ(m.tools.calls_in("umount"), std::vector<CallIn>{umount_call(m.folder.string())});
    EXPECT_TRUE(m.records().empty());
    EXPECT_FALSE(fs::exists(m.folder));
}

INSTANTIATE_TEST_SUITE_P(Table, UnmountSpellingOfF, ::testing::ValuesIn(kSpellingsOfF),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- mount ----

class MountSystemSpelling : public ::testing::TestWithParam<Spelling> {};

// The partition is sdb4 from the mount fixture. Each system folder must be refused with status 3
// before mount is ever run.
TEST_P(MountSystemSpelling, IsRefusedAndNothingIsMadeOrMounted) {
    Machine m;
    const CliRun run = m.cli({"mount", "-p", "sdb4", "-d", GetParam().typed(m)}, "lsblk-mount-drives.json",
                             GetParam().cwd(m));
    // Relative folders are refused as such: only unmount takes them from the working folder.
    const bool relative = !GetParam().typed(m).starts_with('/');
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    // Absolute system folders expect folder-not-empty whether or not that spelling exists on the
    // host, as /proc/x shows.
    EXPECT_EQ(reply_of(run), (nlohmann::json{{"ok", false},
                                             {"error", relative ? "folder-not-absolute" : "folder-not-empty"},
                                             {"message", relative ? kNotAbsolute : kFolderNotEmpty}}));
    EXPECT_TRUE(m.tools.calls("mount").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MountSystemSpelling, ::testing::ValuesIn(kSystemSpellings),
                         [](const auto& info) { return std::string(info.param.name); });

class MountOnSpellingOfF : public ::testing::TestWithParam<Spelling> {};

// Two filesystems stacked on F would hide the first one.
TEST_P(MountOnSpellingOfF, IsRefusedAsInUse) {
    Machine m;
    const CliRun run = m.cli({"mount", "-p", "sdb4", "-d", GetParam().typed(m)}, "lsblk-mount-drives.json",
                             GetParam().cwd(m));
    const bool relative = !GetParam().typed(m).starts_with('/');
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(reply_of(run).value("error", ""), relative ? "folder-not-absolute" : "folder-in-use") << run.out;
    EXPECT_TRUE(m.tools.calls("mount").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MountOnSpellingOfF, ::testing::ValuesIn(kSpellingsOfF),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- automount add ----

class AutomountAddSystemSpelling : public ::testing::TestWithParam<Spelling> {};

// An entry that automount run would refuse at every start is refused now, dry run or not, with mount's
// code for that folder, and nothing is written.
TEST_P(AutomountAddSystemSpelling, IsRefusedAndWritesNothing) {
    Machine m;
    const std::string typed = GetParam().typed(m);
    const bool relative = !typed.starts_with('/');
    for (const Args& extra : {Args{}, Args{"--dry-run"}}) {
        Args args{"automount", "add", "-p", "sdb4", "-d", typed, "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CliRun run = m.cli(args, "lsblk-mount-drives.json", GetParam().cwd(m));
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_EQ(reply_of(run), (nlohmann::json{{"ok", false},
                                                 {"error", relative ? "folder-not-absolute" : "folder-not-empty"},
                                                 {"message", relative ? kNotAbsolute : kFolderNotEmpty}}));
    }
    EXPECT_FALSE(fs::exists(m.root / "automount.toml"));
    EXPECT_TRUE(m.tools.calls("systemctl").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AutomountAddSystemSpelling, ::testing::ValuesIn(kSystemSpellings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- folders the kernel refuses ----

// Every path below the machine's root but the stand-ins' own records and the lock the runs took.
std::set<std::string> tree(const Machine& m) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(m.root)) {
        const std::string path = entry.path().string();
        if (path.find("/tools/calls") == std::string::npos && path != (m.root / "run" / "lock").string())
            paths.insert(path);
    }
    return paths;
}

// typed prepares the machine as a side effect before it gives the folder, so it runs once per
// fresh machine.
struct KernelRefusal {
    const char* name;
    // Prepares the machine and gives the folder as typed.
    std::function<std::string(const Machine&)> typed;
    std::string message;
};
void PrintTo(const KernelRefusal& c, std::ostream* os) { *os << c.name; }

// The message shared by the dangling link, the two ways of taking a file as a folder, and the link
// loop.
const std::string kNotAFolder = "The mount folder exists and isn't a folder.";

// Adds 200-byte components, each under the 255-byte name limit, until the path passes 4095 bytes,
// so only the total length is at fault. A 50-byte start reaches 4070 bytes after 20 components and
// 4271 after 21.
std::string path_over_4095_bytes(const Machine& m) {
    std::string path = (m.root / "mnt").string();
    while (path.size() <= 4095) path += "/" + std::string(200, 'p');
    return path;
}

const KernelRefusal kKernelRefusals[] = {
    {"dangling_link",
     [](const Machine& m) {
         // The link leads to a folder that doesn't exist, inside a folder that doesn't exist
         // either.
         fs::create_symlink(m.root / "elsewhere" / "deeper", m.root / "mnt" / "link");
         return (m.root / "mnt" / "link").string();
     },
     kNotAFolder},
    {"file_then_dotdot",
     [](const Machine& m) {
         // The path goes ".." after a file, so resolving it through the file fails. Dropping
         // "file/.." by text alone would instead give mnt/x.
         write_file(m.root / "mnt" / "file", "x");
         return (m.root / "mnt" / "file").string() + "/../x";
     },
     kNotAFolder},
    {"file_then_slash",
     [](const Machine& m) {
         // A trailing slash after a file asks for a folder, which a regular file can't be.
         write_file(m.root / "mnt" / "file", "x");
         return (m.root / "mnt" / "file").string() + "/";
     },
     kNotAFolder},
    {"link_loop",
     [](const Machine& m) {
         // The link points to its own name, so resolving loop/x follows it again and again until
         // the kernel gives up.
         fs::create_symlink("loop", m.root / "mnt" / "loop");
         return (m.root / "mnt" / "loop" / "x").string();
     },
     kNotAFolder},
    {"component_over_255_bytes", [](const Machine& m) { return (m.root / "mnt" / std::string(256, 'n')).string(); },
     "A name in the mount folder's path is longer than the 255 bytes a folder name can have."},
    {"path_over_4095_bytes", path_over_4095_bytes,
     "The mount folder's path is longer than the 4095 bytes a path can have."},
    {"link_to_a_name_not_utf8",
     [](const Machine& m) {
         // The link's own name is valid UTF-8 but the folder it leads to isn't, so the resolved
         // path is what fails the check.
         fs::create_directory(m.root / "mnt" / "caf\xe9");
         fs::create_directory_symlink("caf\xe9", m.root / "mnt" / "latin1");
         return (m.root / "mnt" / "latin1").string();
     },
     "The mount folder's name isn't valid UTF-8, so it can't be shown or recorded as it is. Pick a folder whose "
     "name is."},
};

class KernelRefusedFolder : public ::testing::TestWithParam<KernelRefusal> {};

TEST_P(KernelRefusedFolder, IsRefusedByEveryCommandAndNothingIsMade) {
    Machine m;
    const std::string typed = GetParam().typed(m);
    // Read before the runs, so any change to the record file's text is caught.
    const std::string records = read_file(m.root / "run" / "mounts.json");
    const auto before = tree(m);
    for (const Args& args : {Args{"mount", "-p", "sdb4", "-d", typed, "--yes"}, Args{"plan", "-p", "sdb4", "-d", typed},
                             Args{"automount", "add", "-p", "sdb4", "-d", typed, "--yes"}, Args{"unmount", typed}}) {
        // No working folder is passed, so every spelling here is absolute.
        const CliRun run = m.cli(args, "lsblk-mount-drives.json");
        EXPECT_EQ(run.status, 3) << args[0] << ": " << run.out << run.err;
        EXPECT_EQ(reply_of(run),
                  (nlohmann::json{{"ok", false}, {"error", "folder-not-a-folder"}, {"message", GetParam().message}}))
            << args[0];
    }
    EXPECT_EQ(tree(m), before);
    EXPECT_EQ(read_file(m.root / "run" / "mounts.json"), records);
    for (const char* program : {"mount", "umount", "systemctl"}) EXPECT_TRUE(m.tools.calls(program).empty()) << program;
}

INSTANTIATE_TEST_SUITE_P(Table, KernelRefusedFolder, ::testing::ValuesIn(kKernelRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- one path from mount to unmount ----

// Tab completion writes the slash: the record, the reply and the folder's removal still meet.
TEST(TrailingSlash, MountThenUnmountTakesTheRecordAndTheFolder) {
    // Mount with a trailing slash: the reply and the record carry the folder without it, and mount
    // runs read-only, the default, on that folder. Unmounting with the same slash then finds that
    // record, removes the folder it made, and leaves only F's record.
    Machine m;
    const fs::path folder = m.root / "mnt" / "new";
    const CliRun mounted = m.cli({"mount", "-p", "sdb4", "-d", folder.string() + "/"}, "lsblk-mount-drives.json");
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    EXPECT_EQ(reply_of(mounted).value("target", ""), folder.string());
    EXPECT_EQ(m.tools.calls_in("mount"),
              std::vector<CallIn>{mount_call({"-t", "ext4", "-o", "ro", "/dev/sdb4", folder.string()})});
    EXPECT_THAT(m.records(), ::testing::Contains(Record{"/dev/sdb4", folder.string(), true}));

    const CliRun unmounted = m.cli({"unmount", folder.string() + "/"}, "lsblk-mount-drives.json");
    ASSERT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(m.records(), (std::vector<Record>{{"/dev/sdb1", m.folder.string(), true}}));
    EXPECT_FALSE(fs::exists(folder));
}

// The check for a write mount the kernel kept read-only looks the folder up as the kernel wrote it.
TEST(TrailingSlash, AWriteMountKeptReadOnlyIsToldAsReadOnly) {
    Machine m;
    // Writes "ro" superblock options whatever it was asked, as for a journaled HFS+ volume.
    m.tools.add_script("mount", "for a; do target=$a; done\nprintf '91 1 8:1 / %s rw,relatime - hfsplus /dev/sdb3 "
                                "ro\\n' \"$(realpath -m -- \"$target\")\" >> \"$TUVREK_DISK_MOUNTINFO\"");
    const fs::path folder = m.root / "mnt" / "oldmac";
    const CliRun run = m.cli({"mount", "-p", "sdb3", "--rw", "--yes", "-d", folder.string() + "/"},
                             "lsblk-mount-drives.json");
    ASSERT_EQ(run.status, 0) << run.err;
    // The write mount that was asked for is reported as read-only, in the message and in the
    // read_write field, with the journal warning on stderr.
    EXPECT_EQ(reply_of(run).value("message", ""), "Mounted /dev/sdb3 at " + folder.string() + " (read-only).");
    EXPECT_EQ(reply_of(run).value("read_write", true), false);
    EXPECT_THAT(run.err, ::testing::HasSubstr(journal_warning("/dev/sdb3")));
}

// ---- the startup mounts ----

// The entries of the folder as typed, by its text; only when none is, those of the folder it resolves
// to now. A link must not take the entry of the folder it leads to along with its own.
TEST(StartupSpelling, RemoveTakesTheTypedFolderAndOnlyWithoutItTheResolvedOne) {
    // The startup file holds three entries. The first names F through link-to-F with a trailing
    // slash, the second through mnt/y/../F, and the third an unrelated folder. "/mnt/F//" is the
    // second entry's folder by text, "/link-to-F" is only the first's, and "/other-link" matches
    // no text, so it falls back to F and takes the second.
    const struct {
        const char* name;
        std::string typed;  // below the machine's root
        std::vector<std::string> left;
    } cases[] = {
        {"folder_with_slashes", "/mnt/F//", {"3C5E-91A4", "1111-2222"}},
        {"link_as_stored", "/link-to-F", {"0AB1C2D3E4F5A6B7", "1111-2222"}},
        {"link_no_entry_names", "/other-link", {"3C5E-91A4", "1111-2222"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        fs::create_symlink(m.folder, m.root / "other-link");
        write_file(m.root / "automount.toml",
                   "[[mount]]\nuuid = \"3C5E-91A4\"\ntarget = \"" + (m.root / "link-to-F").string() + "/\"\nuid = 0\ngid = 0\n\n" +
                       "[[mount]]\nuuid = \"0AB1C2D3E4F5A6B7\"\ntarget = \"" + (m.root / "mnt" / "y" / ".." / "F").string() +
                       "\"\nuid = 0\ngid = 0\n\n[[mount]]\nuuid = \"1111-2222\"\ntarget = \"/mnt/usb\"\nuid = 0\ngid = 0\n");
        const std::string typed = m.root.string() + c.typed;
        const CliRun run = m.cli({"automount", "remove", typed}, "lsblk-unmount-drives.json");
        ASSERT_EQ(run.status, 0) << run.err;
        // Unlike unmount, the reply carries the folder exactly as typed.
        EXPECT_EQ(reply_of(run).value("target", ""), typed);  // the argument as typed
        auto entries = parse_automount_config(read_file(m.root / "automount.toml"), "automount.toml");
        ASSERT_TRUE(entries);
        std::vector<std::string> left;
        for (const Entry& e : *entries) left.push_back(e.uuid);
        EXPECT_EQ(left, c.left);
        EXPECT_TRUE(m.tools.calls("systemctl").empty());
    }
}

// An older entry for the same folder, spelled otherwise, is replaced: two entries for one folder would
// fail one of them at every start.
TEST(StartupSpelling, AddReplacesTheEntryOfTheSameFolderSpelledOtherwise) {
    // One stored spelling goes through q, which doesn't exist, and mnt/x doesn't exist either, so
    // no spelling can be matched by resolving it. The add must still replace that entry, leaving
    // one entry with sdb4's UUID and the folder written plainly.
    for (const std::string stored : {"x/", "q/../x", ".//x/."}) {
        SCOPED_TRACE(stored);
        Machine m;
        write_file(m.root / "automount.toml", "[[mount]]\nuuid = \"1111-2222\"\ntarget = \"" +
                                                  (m.root / "mnt").string() + "/" + stored + "\"\nuid = 0\ngid = 0\n");
        const std::string folder = (m.root / "mnt" / "x").string();
        const CliRun run = m.cli({"automount", "add", "-p", "sdb4", "-d", folder, "--yes"}, "lsblk-mount-drives.json");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        auto entries = parse_automount_config(read_file(m.root / "automount.toml"), "automount.toml");
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 1u);
        // The UUID expected for sdb4 in the mount fixture, in lower case.
        EXPECT_EQ(entries->front().uuid, "e0c1f5a2-7b3d-4c8e-9f1a-2d3b4c5d6e7f");
        EXPECT_EQ(entries->front().target, folder);
    }
}

// ---- the records ----

TEST(RecordSpelling, AMountReplacesTheRecordOfTheSameFolderSpelledOtherwise) {
    // The sdb9 record names the new folder, spelled otherwise. Mounting sdb4 there must replace
    // that record rather than add a second one, leaving F's record first and the new one, marked
    // as made, after it.
    for (const std::string stored : {"new/", "q/../new", ".//new/."}) {
        SCOPED_TRACE(stored);
        Machine m;
        const Record of_f{"/dev/sdb1", m.folder.string(), true};
        m.write_records({of_f, Record{"/dev/sdb9", (m.root / "mnt").string() + "/" + stored, false}});
        const std::string folder = (m.root / "mnt" / "new").string();
        const CliRun run = m.cli({"mount", "-p", "sdb4", "-d", folder}, "lsblk-mount-drives.json");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(m.records(), (std::vector<Record>{of_f, Record{"/dev/sdb4", folder, true}}));
    }
}

// A stale record (its mount undone by other means) whose folder has since become a link: unmounting the
// folder the link leads to takes that folder's own record, or none, and never removes a folder that
// was there before.
TEST(RecordSpelling, AStaleRecordNeverDecidesForTheFolderALinkNowLeadsTo) {
    // a is a link to b, b is mounted from sdd1, and a stale record says a folder at a was made for
    // sdc1. Through either name, umount must get b, b must stay, and only the stale record may
    // remain. The stale record never lets b be removed.
    const struct {
        const char* name;
        const char* typed;   // below mnt/
        bool own_record;     // the folder's own record, saying it was there before
    } cases[] = {
        {"folder_with_its_record", "b", true},
        {"folder_without_a_record", "b", false},
        {"through_the_link_with_its_record", "a", true},
        {"through_the_link_without_a_record", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        const fs::path a = m.root / "mnt" / "a";
        const fs::path b = m.root / "mnt" / "b";
        fs::create_directories(b);
        fs::create_directory_symlink(b, a);
        // Appends b's line to the mount table that already lists F.
        write_file(m.root / "mountinfo", read_file(m.root / "mountinfo") + "91 1 8:2 / " + b.string() +
                                              " rw,relatime - ext4 /dev/sdd1 rw\n");
        const Record stale{"/dev/sdc1", a.string(), true};
        std::vector<Record> records{stale};
        if (c.own_record) records.push_back(Record{"/dev/sdd1", b.string(), false});
        m.write_records(records);

        const CliRun run = m.cli({"unmount", (m.root / "mnt" / c.typed).string()}, "lsblk-mount-drives.json");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(m.tools.calls_in("umount"), std::vector<CallIn>{umount_call(b.string())});
        EXPECT_TRUE(fs::is_directory(b));
        EXPECT_EQ(m.records(), std::vector<Record>{stale});
    }
}

// An entry's folder is taken by its text: the partition mounted at F is found mounted at "F/", and an
// entry whose folder is a link now is never mounted through it.
TEST(StartupSpelling, RunTakesAnEntrysFolderByItsTextNeverThroughALink) {
    // The listing is inline: sdc1 is mounted at F and sdc2 is not mounted.
    Machine m;
    const std::string lsblk =
        R"({"blockdevices":[{"name":"sdc","path":"/dev/sdc","type":"disk","size":1000000,"rm":true,"children":[)"
        R"({"name":"sdc1","path":"/dev/sdc1","type":"part","size":1000000,"fstype":"ext4","uuid":"5555-6666",)"
        R"("mountpoints":[")" + m.folder.string() + R"("]},)"
        R"({"name":"sdc2","path":"/dev/sdc2","type":"part","size":1000000,"fstype":"ext4","uuid":"7777-8888",)"
        R"("mountpoints":[null]}]}]})";
    write_file(m.root / "drives.json", lsblk);
    fs::create_directories(m.root / "mnt" / "z");
    fs::create_directory_symlink(m.root / "mnt" / "z", m.root / "link-to-z");
    // The first entry names F with a trailing slash and must be seen as already mounted. The
    // second names a link to a real folder and must be refused, because an entry's folder is never
    // followed through a link.
    write_file(m.root / "automount.toml", "[[mount]]\nuuid = \"5555-6666\"\ntarget = \"" + m.folder.string() +
                                              "/\"\nuid = 0\ngid = 0\n\n[[mount]]\nuuid = \"7777-8888\"\ntarget = \"" +
                                              (m.root / "link-to-z").string() + "\"\nuid = 0\ngid = 0\n");
    RunOptions options = hermetic_options(m.root, m.tools.bin().string() + ":/usr/bin:/bin");
    options.env["TUVREK_DISK_LSBLK_JSON"] = (m.root / "drives.json").string();
    // Called without --json, so the line for each entry is plain text on stdout; status 5 marks
    // that some entry failed.
    const CliRun run = run_cli({"--elevated", "automount", "run"}, options);
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_EQ(run.out, m.folder.string() + "/: already mounted\n" + (m.root / "link-to-z").string() +
                           ": not mounted: The mount folder exists and isn't a folder.\n");
    EXPECT_TRUE(m.tools.calls("mount").empty());
}

// A hand-edited file with one UUID twice: the partition is mounted once, and the second entry is
// refused as already mounted, as for a partition mounted elsewhere.
TEST(StartupSpelling, RunMountsAPartitionAtMostOnce) {
    Machine m;
    const std::string first = (m.root / "mnt" / "one").string();
    const std::string second = (m.root / "mnt" / "two").string();
    // The first two entries differ only in the case of the UUID, and the third repeats the first
    // with a trailing slash. The partition is mounted once at "one", "two" is refused as already
    // mounted at "one", and "one/" is found already mounted, which is no failure: 1 of 3.
    write_file(m.root / "automount.toml",
               "[[mount]]\nuuid = \"E0C1F5A2-7B3D-4C8E-9F1A-2D3B4C5D6E7F\"\ntarget = \"" + first + "\"\nuid = 0\ngid = 0\n\n" +
                   "[[mount]]\nuuid = \"e0c1f5a2-7b3d-4c8e-9f1a-2d3b4c5d6e7f\"\ntarget = \"" + second + "\"\nuid = 0\ngid = 0\n\n" +
                   "[[mount]]\nuuid = \"E0C1F5A2-7B3D-4C8E-9F1A-2D3B4C5D6E7F\"\ntarget = \"" + first + "/\"\nuid = 0\ngid = 0\n");
    const CliRun run = m.cli({"automount", "run"}, "lsblk-mount-drives.json");
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(reply_of(run).value("message", ""), "1 of 3 startup mounts failed");
    EXPECT_EQ(m.tools.calls("mount").size(), 1u);
    EXPECT_THAT(run.err, ::testing::HasSubstr(first + ": mounted /dev/sdb4\n" + second +
                                              ": not mounted: This partition is already mounted at " + first +
                                              ".\n" + first + "/: already mounted\n"));
    // The refused entry's folder is never made.
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace tuvrek::test
