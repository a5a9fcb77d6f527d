/*
 * Tests parsing of the kernel's mount table format: single lines, octal unescaping of fields,
 * whole texts, and finding the mounts at a folder. Lookups read the table from a file named by an
 * environment variable. The MountTableFile fixture points it at content of its own, and one test
 * unsets it to read this process's real table. Entries compare by mount point, filesystem type,
 * source and two option lists: the mount options before the separator and the superblock options
 * after it.
 */
#include "tuvrek/mountinfo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace tuvrek {
namespace {

// entry is the parsed result expected, or nullopt where the line must be rejected.
struct LineCase {
    const char* what;
    std::string line;
    std::optional<MountInfoEntry> entry;
};

TEST(MountinfoLine, FieldsAroundTheSeparator) {
    // From the cases: a line needs at least six fields before a lone "-" field, and a type and a
    // source after it. The fifth field is the mount point, and optional fields between the options
    // and the separator are skipped. Fields split on single blanks, so a double blank yields an
    // empty field and shifts the rest: the mount point comes out empty and /x becomes an option.
    const LineCase cases[] = {
        {"optional fields are skipped",
         "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         MountInfoEntry{"/mnt2", "ext3", "/dev/root", {"rw", "noatime"}, {"rw", "errors=continue"}}},
        {"several optional fields",
         "36 35 98:0 / /mnt rw shared:1 master:2 propagate_from:3 - xfs /dev/sda1 rw",
         MountInfoEntry{"/mnt", "xfs", "/dev/sda1", {"rw"}, {"rw"}}},
        {"no optional fields (FUSE)",
         "120 30 0:52 / /mnt/mac ro,nosuid,nodev - fuse.apfs-fuse apfs-fuse ro,user_id=0,group_id=0",
         MountInfoEntry{"/mnt/mac", "fuse.apfs-fuse", "apfs-fuse", {"ro", "nosuid", "nodev"},
                        {"ro", "user_id=0", "group_id=0"}}},
        {"superblock options may be missing", "1 2 3:4 / /x rw - tmpfs tmpfs",
         MountInfoEntry{"/x", "tmpfs", "tmpfs", {"rw"}}},
        {"escapes in mount point and source",
         "40 30 8:17 / /mnt/My\\040Disk rw - ntfs3 /dev/disk\\134x rw",
         MountInfoEntry{"/mnt/My Disk", "ntfs3", "/dev/disk\\x", {"rw"}, {"rw"}}},
        {"double blank makes an empty piece", "1 2 3:4 /  /x rw - ext4 /dev/a rw",
         MountInfoEntry{"", "ext4", "/dev/a", {"/x"}, {"rw"}}},
        {"empty source piece", "1 2 3:4 / /x rw - ext4  rw", MountInfoEntry{"/x", "ext4", "", {"rw"}, {"rw"}}},
        {"five fields before the separator", "1 2 3:4 / /x - ext4 /dev/a rw", std::nullopt},
        {"no separator", "1 2 3:4 / /x rw ext4 /dev/a rw", std::nullopt},
        {"hyphen not between blanks", "1 2 3:4 / /x rw -ext4 /dev/a rw", std::nullopt},
        {"empty line", "", std::nullopt},
        {"only the type after the separator", "1 2 3:4 / /x rw - ext4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mountinfo_line(c.line), c.entry) << c.what;
}

// The kernel keeps a journaled HFS+ volume read-only when asked for rw; only the superblock options say so.
TEST(MountinfoLine, ReadOnlyWhenEitherOptionListBeginsWithRo) {
    // Only the first option of either list is tested for "ro", so a later ro, or
    // errors=remount-ro, doesn't count.
    const struct {
        const char* line;
        bool read_only;
    } cases[] = {
        {"50 30 254:10 / /mnt/machfsj rw,relatime - hfsplus /dev/vda10 ro,umask=22,uid=0,gid=0,nls=utf8", true},
        {"50 30 254:10 / /mnt/x ro,relatime - ext4 /dev/vda1 rw", true},
        {"50 30 254:10 / /mnt/x rw,relatime - ext4 /dev/vda1 rw,errors=remount-ro", false},
        {"50 30 254:10 / /mnt/x rw,relatime - tmpfs tmpfs", false},
        {"50 30 254:10 / /mnt/x rw,relatime - ext4 /dev/vda1 errors=ro,ro", false},
    };
    for (const auto& c : cases) {
        const auto entry = parse_mountinfo_line(c.line);
        ASSERT_TRUE(entry) << c.line;
        EXPECT_EQ(entry->read_only(), c.read_only) << c.line;
    }
}

TEST(MountinfoUnescape, OctalEscapesOnly) {
    // Only a backslash followed by exactly three octal digits is decoded, and anything else is
    // kept as written. A value above 255 becomes "?". Decoded bytes that form no UTF-8 character
    // become U+FFFD, while bytes that together form one are kept. The walk resumes right after an
    // escape, so \0400 gives a blank and then 0. A backslash followed by a backslash isn't an
    // escape.
    const std::pair<std::string, std::string> cases[] = {
        {"/mnt/My\\040Disk", "/mnt/My Disk"},
        {"a\\011b\\012c", "a\tb\nc"},
        {"\\134", "\\"},
        {"\\777", "?"},                 // above one byte
        {"\\400", "?"},
        {"\\377", "\xEF\xBF\xBD"},      // a byte that is not UTF-8 on its own
        {"\\303\\251", "\xC3\xA9"},     // é as two escaped bytes
        {"end\\", "end\\"},
        {"\\08x", "\\08x"},
        {"\\04", "\\04"},               // too short
        {"\\0400", " 0"},               // walk goes on after the fourth byte
        {"\\\\040", "\\ "},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unescape_mount_field(in), out) << in;
}

TEST(MountinfoText, LinesAndCarriageReturns) {
    // A trailing carriage return is dropped from each line. Lines that don't parse, like the
    // garbage and empty ones, are skipped without ending the read. A last line with no line feed
    // still counts.
    const std::string text =
        "1 2 3:4 / /a rw - ext4 /dev/a rw\r\n"
        "garbage\n"
        "\n"
        "5 6 7:8 / /b ro - vfat /dev/b\r\n"
        "9 9 9:9 / /c rw - xfs /dev/c";  // no final line feed
    const std::vector<MountInfoEntry> expected = {
        {"/a", "ext4", "/dev/a", {"rw"}, {"rw"}},
        {"/b", "vfat", "/dev/b", {"ro"}},
        {"/c", "xfs", "/dev/c", {"rw"}},
    };
    EXPECT_EQ(parse_mountinfo(text), expected);
}

class MountTableFile : public testing::Test {
protected:
    void use(const std::string& content) {
        // Each call rewrites the same file, so a later call replaces the whole table.
        test::write_file(dir_ / "mountinfo", content);
        env_.set("TUVREK_DISK_MOUNTINFO", (dir_ / "mountinfo").string());
    }
    test::TempDir dir_;
    test::ScopedEnv env_;
};

TEST_F(MountTableFile, MountAtFindsTheTopmostOfStackedMounts) {
    // /mnt/mac appears twice, and mount_at returns the later line, the mount on top. Matching is
    // exact on the whole mount point, so a trailing slash or the parent folder finds nothing.
    use("1 2 3:4 / /mnt/mac ro - ext4 /dev/sdb1 ro\n"
        "5 6 7:8 / /mnt/other rw - ext4 /dev/sdc1 rw\n"
        "9 1 0:52 / /mnt/mac rw - fuse.apfs-fuse apfs-fuse rw\n");
    auto entry = mount_at("/mnt/mac");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->source, "apfs-fuse");
    EXPECT_FALSE(mount_at("/mnt/mac/"));
    EXPECT_FALSE(mount_at("/mnt"));
    // read_mountinfo keeps both mounts at /mnt/mac.
    EXPECT_EQ(read_mountinfo().size(), 3u);
}

// A folder is compared with the mount point's own bytes: "/mnt/\377" and a folder named U+FFFD read
// the same as text, and are still two folders.
TEST_F(MountTableFile, MountAtComparesWithTheDecodedBytes) {
    // The names reach the table in three ways: an escape that decodes to UTF-8, an escape that
    // decodes to a byte that isn't UTF-8, and a raw byte that isn't UTF-8.
    use("1 2 3:4 / /mnt/My\\040Disk rw - ntfs3 /dev/sdb2 rw\n"
        "1 2 3:4 / /mnt/\\377 rw - ntfs3 /dev/sdb3 rw\n"
        "1 2 3:4 / /mnt/caf\xE9 rw - fuse.sshfs me@host: rw\n");
    ASSERT_TRUE(mount_at("/mnt/My Disk"));
    EXPECT_EQ(mount_at("/mnt/My Disk")->source, "/dev/sdb2");
    auto raw = mount_at("/mnt/\xFF");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->source, "/dev/sdb3");
    // mount_point holds text with U+FFFD in place of the bad byte, while mount_point_bytes keeps
    // the original bytes, and those are what lookups match.
    EXPECT_EQ(raw->mount_point, "/mnt/\xEF\xBF\xBD");
    EXPECT_EQ(raw->mount_point_bytes, "/mnt/\xFF");
    // Neither the replacement text nor a different invalid byte matches the \377 mount.
    EXPECT_FALSE(mount_at("/mnt/\xEF\xBF\xBD"));
    EXPECT_FALSE(mount_at("/mnt/\xFE"));
    ASSERT_TRUE(mount_at("/mnt/caf\xE9"));
    // The raw byte matches, and the UTF-8 encoding of é does not.
    EXPECT_FALSE(mount_at("/mnt/caf\xC3\xA9"));
    // Text that is UTF-8 already is its own bytes.
    EXPECT_EQ(mount_at("/mnt/My Disk")->mount_point_bytes, std::nullopt);
}

// The kernel writes a name's bytes as they are, but blank, tab, line feed and backslash: one name that
// isn't UTF-8 (a user's mount under a Latin-1 name) hides no other line of the table.
TEST_F(MountTableFile, ANameThatIsntUtf8HidesNothing) {
    // The middle line holds a raw byte that isn't UTF-8. The line after it must still be read, and
    // the byte is replaced only in the text form.
    use("1 2 3:4 / / rw - ext4 /dev/sda1 rw\n"
        "60 1 0:60 / /home/u/Fotograf\xED" "as rw,nosuid - fuse.sshfs u@nas: rw\n"
        "70 1 8:17 / /mnt/data ro,relatime - ext4 /dev/sdb4 ro\n");
    const auto table = read_mountinfo();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1].mount_point, "/home/u/Fotograf\xEF\xBF\xBD" "as");
    EXPECT_EQ(table[1].source, "u@nas:");
    ASSERT_TRUE(mount_at("/mnt/data"));
    EXPECT_TRUE(mount_at("/mnt/data")->read_only());
    // mounts_at also matches the raw bytes.
    EXPECT_EQ(mounts_at("/home/u/Fotograf\xED" "as").size(), 1u);
}

TEST_F(MountTableFile, StackedMountsAreAllFoundInTableOrder) {
    // Mounts come lowest first, in table order, the same order in which the last line is the
    // topmost for mount_at.
    use("1 2 3:4 / /mnt/x rw - ext4 /dev/sdb1 rw\n"
        "5 6 7:8 / /mnt/y rw - ext4 /dev/sdc1 rw\n"
        "9 1 0:52 / /mnt/x rw - tmpfs tmpfs rw\n");
    const auto stacked = mounts_at("/mnt/x");
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked[0].source, "/dev/sdb1");
    EXPECT_EQ(stacked[1].source, "tmpfs");
    EXPECT_TRUE(mounts_at("/mnt/z").empty());
}

TEST_F(MountTableFile, UnreadableTableIsEmpty) {
    // A missing file, a folder and an empty value each give an empty table, not an error. An empty
    // value still replaces the real table instead of falling back to it.
    env_.set("TUVREK_DISK_MOUNTINFO", (dir_ / "missing").string());
    EXPECT_TRUE(read_mountinfo().empty());
    EXPECT_FALSE(mount_at("/"));

    env_.set("TUVREK_DISK_MOUNTINFO", dir_.path().string());  // a folder
    EXPECT_TRUE(read_mountinfo().empty());

    env_.set("TUVREK_DISK_MOUNTINFO", "");  // set but empty still overrides
    EXPECT_TRUE(read_mountinfo().empty());
}

TEST(MountTableReal, ThisProcessSeesItsRoot) {
    // This reads the machine's real table, so only what any root mount has is checked.
    test::ScopedEnv env;
    env.unset("TUVREK_DISK_MOUNTINFO");
    auto root = mount_at("/");
    ASSERT_TRUE(root) << "/proc/self/mountinfo has no / entry";
    EXPECT_FALSE(root->fs_type.empty());
    ASSERT_FALSE(root->options.empty());
    EXPECT_TRUE(root->options[0] == "rw" || root->options[0] == "ro");
}

}  // namespace
}  // namespace tuvrek
