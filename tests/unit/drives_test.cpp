#include "tuvrek/drives.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsblk_node.hpp"
#include "support.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {
namespace {

using nlohmann::json;

// One line per drive: "name: part/kind/fs part/kind/fs", fs "-" when absent.
std::string outline(const std::vector<Drive>& drives) {
    std::string text;
    for (const auto& drive : drives) {
        text += drive.name + ":";
        for (const auto& p : drive.partitions) {
            // The display form is used, so "vfat" prints as "FAT". A node without a filesystem
            // prints "-", and a node with neither name nor kind prints as "//-".
            text += " " + p.name + "/" + p.kind + "/" + (p.fs ? display_name(*p.fs) : "-");
        }
        text += "\n";
    }
    return text;
}

// On a parse error this records a non-fatal failure, with the document attached, and returns no
// drives. The caller's comparison still runs, so the failing case is named too.
std::vector<Drive> parsed(const std::string& document) {
    auto drives = parse_lsblk_document(document);
    if (!drives) ADD_FAILURE() << drives.error() << "\n" << document;
    return drives ? std::move(drives).value() : std::vector<Drive>{};
}

// Every top-level node other than a rom gets a line, even with no partitions. A loop needs a
// filesystem or some non-container descendant to stay. Descendants are flattened depth-first in
// pre-order.
TEST(LsblkTree, WalkOrderAndWhatIsListed) {
    const struct {
        const char* what;
        std::string document;
        std::string outline;
    } cases[] = {
        {"empty list", R"({"blockdevices":[]})", ""},
        {"rom skipped even with a filesystem",
         R"({"blockdevices":[{"name":"sr0","type":"rom","fstype":"iso9660"},{"name":"sda","type":"disk"}]})",
         "sda:\n"},
        {"rom with blanks around its type is still rom", R"({"blockdevices":[{"name":"sr0","type":" rom "}]})", ""},
        {"empty loop dropped, loop with filesystem kept",
         R"({"blockdevices":[{"name":"loop1","type":"loop"},{"name":"loop0","type":"loop","fstype":"squashfs"}]})",
         "loop0: loop0/loop/squashfs\n"},
        {"loop with a partition table kept",
         R"({"blockdevices":[{"name":"loop2","type":"loop","children":[{"name":"loop2p1","type":"part","fstype":"ext4"}]}]})",
         "loop2: loop2p1/part/ext4\n"},
        {"loop whose children are all containers is dropped",
         R"({"blockdevices":[{"name":"loop3","type":"loop","children":[{"name":"x","type":"disk"}]}]})", ""},
        {"disk without children or filesystem is kept empty", R"({"blockdevices":[{"name":"sdz","type":"disk"}]})",
         "sdz:\n"},
        {"whole disk with a filesystem", R"({"blockdevices":[{"name":"sdb","type":"disk","fstype":"vfat"}]})",
         "sdb: sdb/disk/FAT\n"},
        {"LUKS then its unlocked child",
         R"({"blockdevices":[{"name":"sda","type":"disk","children":[
              {"name":"sda1","type":"part","fstype":"crypto_LUKS","children":[
                {"name":"luks-1","type":"crypt","fstype":"ext4"}]}]}]})",
         "sda: sda1/part/LUKS luks-1/crypt/ext4\n"},
        {"depth-first pre-order",
         R"({"blockdevices":[{"name":"d","type":"disk","children":[
              {"name":"a","type":"part","children":[
                {"name":"a1","type":"lvm","fstype":"xfs","children":[{"name":"a1x","type":"crypt"}]},
                {"name":"a2","type":"lvm","fstype":"btrfs"}]},
              {"name":"b","type":"part","fstype":"ntfs"}]}]})",
         "d: a/part/- a1/lvm/XFS a1x/crypt/- a2/lvm/Btrfs b/part/NTFS\n"},
        {"partition without filesystem is still listed",
         R"({"blockdevices":[{"name":"nvme0n1","type":"disk","children":[{"name":"nvme0n1p2","type":"part"}]}]})",
         "nvme0n1: nvme0n1p2/part/-\n"},
        {"children that is not an array is ignored",
         R"({"blockdevices":[{"name":"sda","type":"disk","children":{"name":"sda1","type":"part"}}]})", "sda:\n"},
        {"a node that is not an object has no keys",
         R"({"blockdevices":[{"name":"sda","type":"disk","children":[7,null]}]})", "sda: //- //-\n"},
        {"several drives keep document order",
         R"({"blockdevices":[{"name":"sdb","type":"disk"},{"name":"nvme0n1","type":"disk"},{"name":"sda","type":"disk"}]})",
         "sdb:\nnvme0n1:\nsda:\n"},
        {"keys beyond the table are ignored",
         R"({"other":1,"blockdevices":[{"name":"sda","type":"disk","hotplug":true,"maj:min":"8:0"}]})", "sda:\n"},
    };
    // The description is printed only when that case's outline differs.
    for (const auto& c : cases) EXPECT_EQ(outline(parsed(c.document)), c.outline) << c.what;
}

// Runs the work on a thread with a small stack, so a walk that recursed per level would overflow
// it at a depth that stays quick to build and parse.
void on_small_stack(void (*work)(void*), void* context) {
    // A pthread start routine takes one void*, so the function and its context travel together in
    // this struct. The struct lives in this frame.
    struct Call {
        void (*work)(void*);
        void* context;
    } call{work, context};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A 512 KiB stack is small enough that one frame per level over 20000 levels would run out of
    // stack.
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t thread;
    // The captureless lambda converts to the plain function pointer pthread_create needs. If
    // creation fails, the assertion returns from this function at once.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* raw) -> void* {
                      auto* c = static_cast<Call*>(raw);
                      c->work(c->context);
                      return nullptr;
                  },
                  &call),
              0);
    // Joining before return keeps call and the caller's context alive for as long as the thread
    // uses them.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(LsblkTree, DeepNestingNeitherOverflowsNorReorders) {
    // Each level is a crypt node whose children array holds the next level. The innermost node has
    // an empty array, and the closing loop adds one "}]" per level.
    constexpr int kDepth = 20000;
    std::string document = R"({"blockdevices":[{"name":"sda","type":"disk","children":)";
    for (int i = 0; i < kDepth; ++i) document += R"([{"name":"n)" + std::to_string(i) + R"(","type":"crypt","children":)";
    document += "[]";
    for (int i = 0; i < kDepth; ++i) document += "}]";
    document += "}]}";
    // Parsing runs on the normal stack, so only parse_partition's walk runs on the small one.
    const json tree = json::parse(document);
    struct Work {
        // A reference is enough, since tree outlives the joined thread.
        const json& tree;
        std::vector<Partition> partitions;
    } work{tree, {}};
    on_small_stack([](void* raw) {
        auto* w = static_cast<Work*>(raw);
        parse_partition(w->tree["blockdevices"][0], w->partitions);
    }, &work);
    // The disk itself has no filesystem and adds no entry, so there is exactly one partition per
    // crypt level, n0 outermost and n19999 last.
    ASSERT_EQ(work.partitions.size(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(work.partitions.front().name, "n0");
    EXPECT_EQ(work.partitions.back().name, "n" + std::to_string(kDepth - 1));
}

// Surrounding blanks are trimmed but case matters: "Apfs" and "EXT4" fall to Other, which keeps
// the trimmed text. Ext keeps its variant for display. A blank fstype means no filesystem.
TEST(Filesystems, ClassifiedByExactFstype) {
    using Kind = Filesystem::Kind;
    const struct {
        std::string fstype;
        std::optional<Filesystem> fs;
        std::string display;
    } cases[] = {
        {"apfs", Filesystem{Kind::Apfs, ""}, "APFS"},
        {" apfs\t", Filesystem{Kind::Apfs, ""}, "APFS"},
        {"Apfs", Filesystem{Kind::Other, "Apfs"}, "Apfs"},
        {"hfs", Filesystem{Kind::HfsPlus, ""}, "HFS+"},
        {"hfsplus", Filesystem{Kind::HfsPlus, ""}, "HFS+"},
        {"ntfs", Filesystem{Kind::Ntfs, ""}, "NTFS"},
        {"ntfs3", Filesystem{Kind::Ntfs, ""}, "NTFS"},
        {"exfat", Filesystem{Kind::Exfat, ""}, "exFAT"},
        {"vfat", Filesystem{Kind::Vfat, ""}, "FAT"},
        {"msdos", Filesystem{Kind::Vfat, ""}, "FAT"},
        {"ext2", Filesystem{Kind::Ext, "ext2"}, "ext2"},
        {"ext3", Filesystem{Kind::Ext, "ext3"}, "ext3"},
        {"ext4", Filesystem{Kind::Ext, "ext4"}, "ext4"},
        {"EXT4", Filesystem{Kind::Other, "EXT4"}, "EXT4"},
        {"btrfs", Filesystem{Kind::Btrfs, ""}, "Btrfs"},
        {"xfs", Filesystem{Kind::Xfs, ""}, "XFS"},
        {"f2fs", Filesystem{Kind::F2fs, ""}, "F2FS"},
        {"crypto_LUKS", Filesystem{Kind::Luks, ""}, "LUKS"},
        {"crypto_luks", Filesystem{Kind::Other, "crypto_luks"}, "crypto_luks"},
        {"BitLocker", Filesystem{Kind::BitLocker, ""}, "BitLocker"},
        {"swap", Filesystem{Kind::Swap, ""}, "swap"},
        {" squashfs ", Filesystem{Kind::Other, "squashfs"}, "squashfs"},
        {"", std::nullopt, ""},
        {" \n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto fs = classify_filesystem(c.fstype);
        // PrintToString shows blanks and control characters in the input, so cases that differ
        // only in whitespace can be told apart.
        EXPECT_EQ(fs, c.fs) << testing::PrintToString(c.fstype);
        // The display name is checked only when a filesystem was returned.
        if (fs) {
            EXPECT_EQ(display_name(*fs), c.display) << c.fstype;
        }
    }
}

// keys is spliced after "type":"part" inside one child of sda, so it must be one or more
// comma-separated JSON members. On failure this returns a default Partition so the caller's field
// checks still run.
Partition only_partition(const std::string& keys) {
    auto drives = parsed(R"({"blockdevices":[{"name":"sda","type":"disk","children":[{"type":"part",)" + keys +
                         "}]}]}");
    if (drives.size() != 1 || drives[0].partitions.size() != 1) {
        ADD_FAILURE() << "no single partition for " << keys;
        return {};
    }
    return drives[0].partitions[0];
}

// Trimming also removes Unicode spaces such as U+00A0 and U+3000. A value that is not a string, or
// is blank after trimming, gives no label.
TEST(LsblkValues, TextFieldsAreTrimmedAndBlankIsAbsent) {
    const struct {
        std::string value;
        std::optional<std::string> label;
    } cases[] = {
        {R"("Windows")", "Windows"},
        {R"("  My Disk \t")", "My Disk"},
        {R"("\u00a0Mac\u3000")", "Mac"},
        {R"("")", std::nullopt},
        {R"("   ")", std::nullopt},
        {"null", std::nullopt},
        {"7", std::nullopt},
        {"true", std::nullopt},
        {R"(["x"])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(only_partition(R"("label":)" + c.value).label, c.label) << c.value;
    }
    // A non-string fstype gives no filesystem. A null path becomes an empty string, because path
    // is a plain string. The name is trimmed like any other text.
    const Partition p = only_partition(R"("fstype":7,"path":null,"name":"  sda1 ")");
    EXPECT_EQ(p.fs, std::nullopt);
    EXPECT_EQ(p.path, "");
    EXPECT_EQ(p.name, "sda1");
}

// The whole struct is compared against a default Partition with only these fields set, so any key
// mapped to the wrong field, or left unmapped, shows up. The size arrives as a string and ro as
// the string "1".
TEST(LsblkValues, EveryPartitionFieldFromItsKey) {
    const Partition p = only_partition(
        R"("name":"sdb2","path":"/dev/sdb2","size":"1024","fstype":"ntfs","fsver":"3.1","label":"Windows",
           "partlabel":"Basic data partition","parttypename":"Microsoft basic data","uuid":"01D9A1B2C3D4E5F6",
           "mountpoints":["/mnt/win"],"ro":"1")");
    Partition expected;
    expected.path = "/dev/sdb2";
    expected.name = "sdb2";
    expected.kind = "part";
    expected.size = 1024;
    expected.fs = Filesystem{Filesystem::Kind::Ntfs, ""};
    expected.fs_version = "3.1";
    expected.label = "Windows";
    expected.part_label = "Basic data partition";
    expected.part_type = "Microsoft basic data";
    expected.uuid = "01D9A1B2C3D4E5F6";
    expected.mountpoints = {"/mnt/win"};
    expected.read_only = true;
    EXPECT_EQ(p, expected);
}

// Only JSON true, the number 1 and the exact string "1" count as set. The string "true", " 1",
// 1.0, 2 and -1 do not.
TEST(LsblkValues, Booleans) {
    const struct {
        std::string value;
        bool set;
    } cases[] = {
        {"true", true}, {"1", true},        {R"("1")", true},  {"false", false}, {R"("0")", false},
        {"0", false},   {R"("true")", false}, {R"(" 1")", false}, {"1.0", false},  {"2", false},
        {"null", false}, {"-1", false},
    };
    for (const auto& c : cases) {
        // The same value feeds rm on the drive and ro on its only partition. That partition is the
        // whole disk itself, since the disk has a filesystem and no children.
        auto drives = parsed(R"({"blockdevices":[{"name":"sdb","type":"disk","fstype":"vfat","rm":)" + c.value +
                             R"(,"ro":)" + c.value + "}]}");
        ASSERT_EQ(drives.size(), 1u);
        EXPECT_EQ(drives[0].removable, c.set) << c.value;
        EXPECT_EQ(drives[0].partitions.at(0).read_only, c.set) << c.value;
    }
    // Absent keys read as false.
    auto missing = parsed(R"({"blockdevices":[{"name":"sdb","type":"disk","fstype":"vfat"}]})");
    EXPECT_FALSE(missing.at(0).removable);
    EXPECT_FALSE(missing.at(0).partitions.at(0).read_only);
}

// Only string entries of an array are kept, in order and untrimmed. Nulls, numbers and objects are
// skipped, and a non-array value gives no mountpoints.
TEST(LsblkValues, Mountpoints) {
    const struct {
        std::string value;
        std::vector<std::string> mountpoints;
    } cases[] = {
        {"[null]", {}},
        {R"([null,"/mnt/data"])", {"/mnt/data"}},
        {R"(["/", " /home ", ""])", {"/", " /home ", ""}},  // taken as they are
        {R"([1,{"a":"/x"},"/y"])", {"/y"}},
        {R"("/mnt/data")", {}},
        {"null", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(only_partition(R"("mountpoints":)" + c.value).mountpoints, c.mountpoints) << c.value;
    }
    // With no mountpoints key at all, the list is empty.
    EXPECT_TRUE(only_partition(R"("name":"x")").mountpoints.empty());
}

// A size is an unsigned JSON integer, or a string of decimal digits with at most one leading '+',
// up to 2^64-1. Anything else, including surrounding blanks, signs other than '+', hex and a
// number one past the top, gives 0.
TEST(LsblkValues, Sizes) {
    const struct {
        std::string value;
        std::uint64_t size;
    } cases[] = {
        {"512", 512},
        {R"("512")", 512},
        {R"("+5")", 5},
        {"18446744073709551615", 18446744073709551615ull},
        {R"("18446744073709551615")", 18446744073709551615ull},
        {R"("18446744073709551616")", 0},
        {"18446744073709551616", 0},  // too large: read as a fraction by the library
        {R"("-5")", 0},
        {R"("5 ")", 0},
        {R"(" 5")", 0},
        {R"("")", 0},
        {R"("+")", 0},
        {R"("-")", 0},
        {R"("++5")", 0},
        {R"("0x10")", 0},
        {"1.5", 0},
        {"-5", 0},
        {"true", 0},
        {"null", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(json_size(json::parse(R"({"size":)" + c.value + "}")), c.size) << c.value;
    // A missing key gives 0, and so does a value that is not an object.
    EXPECT_EQ(json_size(json::parse("{}")), 0u);
    EXPECT_EQ(json_size(json::parse("[512]")), 0u);
}

// Syntax errors such as trailing text, a second value, empty input or the out-of-range 1e400 start
// with "lsblk output: " followed by the parser's message. A blockdevices key that is missing or
// not an array gives exactly "lsblk output has no blockdevices".
TEST(LsblkDocument, Errors) {
    const struct {
        const char* what;
        std::string document;
        std::string error_prefix;
    } cases[] = {
        {"a letter after the value", "{\"blockdevices\":[]}x", "lsblk output: "},
        {"a second value", "{\"blockdevices\":[]} {}", "lsblk output: "},
        {"not JSON", "lsblk: unknown column", "lsblk output: "},
        {"empty", "", "lsblk output: "},
        {"number out of range", "{\"blockdevices\":[{\"size\":1e400}]}", "lsblk output: "},
        {"an array", "[]", "lsblk output has no blockdevices"},
        {"no key", "{\"devices\":[]}", "lsblk output has no blockdevices"},
        {"not an array", "{\"blockdevices\":{}}", "lsblk output has no blockdevices"},
        {"null", "{\"blockdevices\":null}", "lsblk output has no blockdevices"},
    };
    for (const auto& c : cases) {
        auto drives = parse_lsblk_document(c.document);
        ASSERT_FALSE(drives) << c.what;
        EXPECT_TRUE(drives.error().starts_with(c.error_prefix)) << c.what << ": " << drives.error();
        // Only the structural error has a fixed full text, so only it is compared whole.
        if (c.error_prefix == "lsblk output has no blockdevices") {
            EXPECT_EQ(drives.error(), c.error_prefix);
        }
    }
    // Trailing whitespace, including \r, after the value is accepted.
    EXPECT_TRUE(parse_lsblk_document("{\"blockdevices\":[]}\n\n\r\n\t "));
}

TEST(LsblkDocument, ErrorTextIsValidUtf8EvenWhenTheInputStopsMidCharacter) {
    // The bytes C3 A9 stand where a JSON value is expected, so parsing fails. The error message
    // may quote the input near that point.
    auto drives = parse_lsblk_document("{\"blockdevices\":[\xC3\xA9]}");
    ASSERT_FALSE(drives);
    EXPECT_TRUE(drives.error().starts_with("lsblk output: "));
    EXPECT_TRUE(is_valid_utf8(drives.error())) << drives.error();
    // nlohmann's dump throws on invalid UTF-8 by default, so this checks that the error can be put
    // into JSON output.
    EXPECT_NO_THROW((void)json(drives.error()).dump());
}

TEST(RecordedMounts, AddedOnlyWhileTheKernelShowsThem) {
    // make builds a fresh sdc for each case, with sdc2 unmounted and sdc3 already listed at
    // /mnt/data, because add_recorded_mounts changes drives in place.
    auto make = [] {
        Drive drive;
        drive.name = "sdc";
        Partition apfs;
        apfs.path = "/dev/sdc2";
        apfs.mountpoints = {};
        Partition listed;
        listed.path = "/dev/sdc3";
        listed.mountpoints = {"/mnt/data"};
        drive.partitions = {apfs, listed};
        return std::vector<Drive>{drive};
    };
    // The last entry's mount point is the replacement-character text, while its final field holds
    // the raw byte 0xFF.
    const std::vector<MountInfoEntry> table = {
        {"/", "ext4", "/dev/nvme0n1p5", {"rw"}},
        {"/mnt/mac", "fuse.apfs-fuse", "apfs-fuse", {"ro"}},
        {"/mnt/data", "ext4", "/dev/sdc3", {"rw"}},
        {"/mnt/\xEF\xBF\xBD", "fuse.sshfs", "u@nas:", {"rw"}, {}, "/mnt/\xFF"},
    };
    const struct {
        const char* what;
        std::vector<Record> records;
        std::vector<std::string> sdc2;
        std::vector<std::string> sdc3;
    } cases[] = {
        {"live record", {{"/dev/sdc2", "/mnt/mac", true}}, {"/mnt/mac"}, {"/mnt/data"}},
        {"gone from the kernel table", {{"/dev/sdc2", "/mnt/old", true}}, {}, {"/mnt/data"}},
        {"already listed", {{"/dev/sdc3", "/mnt/data", false}}, {}, {"/mnt/data"}},
        {"trailing slash is another folder", {{"/dev/sdc2", "/mnt/mac/", true}}, {}, {"/mnt/data"}},
        {"other device", {{"/dev/sdd1", "/mnt/mac", true}}, {}, {"/mnt/data"}},
        {"a name that isn't UTF-8 is another folder than its text", {{"/dev/sdc2", "/mnt/\xEF\xBF\xBD", true}}, {},
         {"/mnt/data"}},
        {"two live records, file order",
         {{"/dev/sdc3", "/mnt/mac", true}, {"/dev/sdc3", "/", false}, {"/dev/sdc3", "/mnt/mac", true}},
         {},
         {"/mnt/data", "/mnt/mac", "/"}},
    };
    for (const auto& c : cases) {
        auto drives = make();
        add_recorded_mounts(drives, table, c.records);
        EXPECT_EQ(drives[0].partitions[0].mountpoints, c.sdc2) << c.what;
        EXPECT_EQ(drives[0].partitions[1].mountpoints, c.sdc3) << c.what;
    }
}

// list_drives with every input it reads pointed at the test's own files.
class ListDrives : public testing::Test {
protected:
    // The mountinfo and run paths point inside the temporary directory, and the files need not
    // exist. The override is unset, so lsblk is run unless a test calls use_document or sets the
    // variable itself.
    void SetUp() override {
        env_.set("TUVREK_DISK_MOUNTINFO", (dir_ / "mountinfo").string());
        env_.set("TUVREK_DISK_RUN_DIR", (dir_ / "run").string());
        env_.unset("TUVREK_DISK_LSBLK_JSON");
    }
    void use_document(const std::string& content) {
        test::write_file(dir_ / "lsblk.json", content);
        env_.set("TUVREK_DISK_LSBLK_JSON", (dir_ / "lsblk.json").string());
    }
    // A stand-in lsblk first on PATH, running this shell script body.
    test::StandIns& stand_in_lsblk(const std::string& body) {
        stand_ins_.add_script("lsblk", body);
        env_.set("PATH", stand_ins_.path_env());
        return stand_ins_;
    }
    test::TempDir dir_;
    test::ScopedEnv env_;
    // Members are set up in declaration order, so dir_ exists before stand_ins_ uses its path.
    test::StandIns stand_ins_{dir_ / "stand-ins"};
};

TEST_F(ListDrives, MachineFixture) {
    // The fixture is read in place of running lsblk.
    env_.set("TUVREK_DISK_LSBLK_JSON", test::fixture_path("lsblk-machine.json"));
    auto drives = list_drives();
    ASSERT_TRUE(drives) << drives.error();
    EXPECT_EQ(outline(*drives),
              "loop0: loop0/loop/squashfs\n"
              "sda: sda1/part/LUKS luks-3f6c1a2e-8b4d-4e0a-9c7f-5d2b1e6a9f30/crypt/ext4\n"
              "sdb: sdb1/part/exFAT\n"
              "sdc: sdc1/part/FAT sdc2/part/APFS\n"
              "nvme0n1: nvme0n1p1/part/FAT nvme0n1p2/part/- nvme0n1p3/part/NTFS nvme0n1p4/part/NTFS "
              "nvme0n1p5/part/ext4 nvme0n1p6/part/swap\n");
    // Drives follow document order: loop0, sda, sdb, sdc, then nvme0n1, so index 1 is sda and
    // partitions[4] of nvme0n1 is nvme0n1p5.
    const Drive& sda = (*drives)[1];
    EXPECT_EQ(sda.path, "/dev/sda");
    EXPECT_EQ(sda.vendor, "ATA");  // lsblk pads vendors with blanks
    EXPECT_EQ(sda.model, "WDC WD20EZAZ-00L5HB0");
    EXPECT_EQ(sda.size, 2000398934016u);
    EXPECT_FALSE(sda.removable);
    EXPECT_TRUE((*drives)[2].removable);
    EXPECT_EQ((*drives)[4].vendor, std::nullopt);
    EXPECT_EQ((*drives)[4].partitions[4].mountpoints, (std::vector<std::string>{"/", "/home"}));
    EXPECT_TRUE((*drives)[0].partitions[0].read_only);
    EXPECT_EQ((*drives)[0].partitions[0].path, "/dev/loop0");
}

TEST_F(ListDrives, RecordedMountsFromTheStateFileAndTheKernelTable) {
    env_.set("TUVREK_DISK_LSBLK_JSON", test::fixture_path("lsblk-machine.json"));
    // mounts.json in the run directory holds the recorded mounts. The mountinfo line shows only
    // /mnt/mac, so sdc2 (partitions[1]) gains it, while the /mnt/gone record for sdc1 is dropped.
    test::write_file(dir_ / "run" / "mounts.json",
                     R"([{"device":"/dev/sdc2","target":"/mnt/mac","created_dir":true},)"
                     R"({"device":"/dev/sdc1","target":"/mnt/gone","created_dir":true}])");
    test::write_file(dir_ / "mountinfo", "120 30 0:52 / /mnt/mac ro,nosuid - fuse.apfs-fuse apfs-fuse ro\n");
    auto drives = list_drives();
    ASSERT_TRUE(drives) << drives.error();
    const Drive& sdc = (*drives)[3];
    EXPECT_EQ(sdc.partitions[1].mountpoints, (std::vector<std::string>{"/mnt/mac"}));
    EXPECT_TRUE(sdc.partitions[0].mountpoints.empty());
}

TEST_F(ListDrives, OverrideFileErrors) {
    const auto missing = (dir_ / "missing.json").string();
    env_.set("TUVREK_DISK_LSBLK_JSON", missing);
    auto drives = list_drives();
    ASSERT_FALSE(drives);
    // A file that cannot be read gives "<path>: <system message> (os error N)".
    EXPECT_EQ(drives.error(), missing + ": No such file or directory (os error 2)");

    env_.set("TUVREK_DISK_LSBLK_JSON", dir_.path().string());
    drives = list_drives();
    ASSERT_FALSE(drives);
    EXPECT_EQ(drives.error(), dir_.path().string() + ": Is a directory (os error 21)");

    // An empty value still counts as set, so an empty path is opened rather than lsblk being run.
    env_.set("TUVREK_DISK_LSBLK_JSON", "");  // set, even empty, means no lsblk run
    drives = list_drives();
    ASSERT_FALSE(drives);
    EXPECT_EQ(drives.error(), ": No such file or directory (os error 2)");

    // An override file with invalid UTF-8 is an error, while lsblk's own output is decoded
    // lossily.
    use_document("{\"blockdevices\":[{\"name\":\"sd\xFF\",\"type\":\"disk\"}]}");
    drives = list_drives();
    ASSERT_FALSE(drives);
    EXPECT_EQ(drives.error(), (dir_ / "lsblk.json").string() + ": stream did not contain valid UTF-8");

    // Text after a newline still counts as a second value and is a parse error.
    use_document("{\"blockdevices\":[]}\nx");
    drives = list_drives();
    ASSERT_FALSE(drives);
    EXPECT_TRUE(drives.error().starts_with("lsblk output: ")) << drives.error();
}

TEST_F(ListDrives, RunsLsblkWithItsFixedArgumentsAndNoInput) {
    // The script fails with status 9 unless its standard input is /dev/null, checked through
    // /proc. It then prints one vfat disk.
    auto& stand_ins = stand_in_lsblk(
        "x=$(readlink /proc/$$/fd/0); [ \"$x\" = /dev/null ] || { echo \"stdin is $x\" >&2; exit 9; }\n"
        "printf '%s' '{\"blockdevices\":[{\"name\":\"sdb\",\"type\":\"disk\",\"fstype\":\"vfat\"}]}'");
    auto drives = list_drives();
    ASSERT_TRUE(drives) << drives.error();
    EXPECT_EQ(outline(*drives), "sdb: sdb/disk/FAT\n");
    // Exactly one call is expected, with these arguments in this order.
    EXPECT_EQ(stand_ins.calls("lsblk"),
              (std::vector<std::vector<std::string>>{
                  {"--json", "--bytes", "--output",
                   "NAME,PATH,TYPE,SIZE,FSTYPE,FSVER,LABEL,PARTLABEL,PARTTYPENAME,UUID,MOUNTPOINTS,MODEL,VENDOR,RM,RO"}}));
}

TEST_F(ListDrives, LsblkOutputIsDecodedLossily) {
    // printf writes a lone byte for \351, which is not valid UTF-8, so it must become U+FFFD (EF
    // BF BD) in the label.
    stand_in_lsblk("printf '{\"blockdevices\":[{\"name\":\"sdb\",\"type\":\"disk\",\"fstype\":\"vfat\","
                   "\"label\":\"caf\\351\"}]}'");
    auto drives = list_drives();
    ASSERT_TRUE(drives) << drives.error();
    ASSERT_EQ(drives->size(), 1u);
    EXPECT_EQ((*drives)[0].partitions.at(0).label, "caf\xEF\xBF\xBD");
}

TEST_F(ListDrives, LsblkFailures) {
    const struct {
        const char* what;
        std::string body;
        std::string error;
    } cases[] = {
        {"standard error, trimmed", "echo out; printf '  lsblk: unknown column: X \\n\\n' >&2; exit 1",
         "lsblk: lsblk: unknown column: X"},
        {"empty standard error", "exit 32", "lsblk: "},
        {"killed by a signal after good output", "printf '{\"blockdevices\":[]}'; echo dying >&2; kill -TERM $$",
         "lsblk: dying"},
        {"invalid UTF-8 on standard error", "printf 'bad \\377 byte' >&2; exit 1", "lsblk: bad \xEF\xBF\xBD byte"},
        {"output that is not JSON", "echo 'NAME PATH'", ""},
    };
    for (const auto& c : cases) {
        stand_in_lsblk(c.body);
        auto drives = list_drives();
        ASSERT_FALSE(drives) << c.what;
        if (c.error.empty()) {
            EXPECT_TRUE(drives.error().starts_with("lsblk output: ")) << c.what << ": " << drives.error();
        } else {
            EXPECT_EQ(drives.error(), c.error) << c.what;
        }
    }
}

TEST_F(ListDrives, LsblkMissingFromThePath) {
    // The PATH directory is never created, so lsblk is not found and the system message carries
    // error 2.
    env_.set("PATH", (dir_ / "empty-bin").string());
    auto drives = list_drives();
    ASSERT_FALSE(drives);
    EXPECT_EQ(drives.error(), "lsblk: No such file or directory (os error 2)");
}

TEST(ListDrivesReal, MatchesThisMachinesLsblk) {
    test::ScopedEnv env;
    env.unset("TUVREK_DISK_LSBLK_JSON");
    // -d lists only top-level devices, -n drops the header, and the three columns are enough to
    // rebuild the expected list.
    auto reference = test::run({"lsblk", "-d", "-n", "-o", "PATH,TYPE,FSTYPE"});
    // Status 127 from the run is treated as lsblk not installed, and the test is skipped.
    if (reference.status == 127) GTEST_SKIP() << "lsblk is not installed";
    ASSERT_EQ(reference.status, 0) << reference.err;

    auto drives = list_drives();
    ASSERT_TRUE(drives) << drives.error();
    std::vector<std::string> listed;
    for (const auto& drive : *drives) listed.push_back(drive.path);

    // Every top-level device but optical drives and empty loop devices must be there, in order.
    std::vector<std::string> expected;
    std::vector<std::string> all;
    std::istringstream lines(reference.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string path, type, fstype;
        // An empty FSTYPE column leaves fstype empty, because extraction stops at the end of the
        // line.
        words >> path >> type >> fstype;
        all.push_back(path);
        if (type == "rom" || (type == "loop" && fstype.empty())) continue;
        expected.push_back(path);
    }
    ASSERT_FALSE(all.empty()) << "this machine's lsblk lists no devices";
    std::vector<std::string> required;
    // Each listed path must be a real device. A listed device outside expected is still allowed; a
    // loop with a partition table but no filesystem is one such case. Listed paths that are in
    // expected are collected in listed order.
    for (const auto& path : listed) {
        EXPECT_NE(std::find(all.begin(), all.end(), path), all.end()) << path << " is not one of lsblk's devices";
        if (std::find(expected.begin(), expected.end(), path) != expected.end()) required.push_back(path);
    }
    // Equality also checks that the required devices keep lsblk's order.
    EXPECT_EQ(required, expected);
}

}  // namespace
}  // namespace tuvrek
