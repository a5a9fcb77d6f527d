/*
 * Tests how a partition's label becomes a default folder under /mnt, how a chosen mount folder is
 * checked before mounting, and how a missing chain of folders is created. The check tests read a
 * mount table file of their own, pointed to through an environment variable for the fixture's
 * lifetime, so the machine's real table never decides whether a folder is in use. Most folder
 * arguments are built from the canonical form of a temporary folder. The checks expect callers to
 * pass an already resolved path, and refuse one that no longer resolves to itself.
 */
#include "tuvrek/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "tuvrek/cli_error.hpp"
#include "tuvrek/folder_path.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using Err = PlanError::Kind;

// The canonical form of a folder these tests expect to resolve.
std::string canonical(const std::string& typed) {
    // canonical_folder gives an optional. A failure is recorded against the typed text, and that
    // text is returned unchanged so the calling test can go on.
    auto folder = canonical_folder(typed);
    EXPECT_TRUE(folder) << typed;
    return folder ? *folder : typed;
}

// ---- default folder ---------------------------------------------------------------------------

Partition labelled(std::optional<std::string> label, std::optional<std::string> part_label = std::nullopt) {
    // Every field but the labels is fixed, so sdb2 is the kernel name that a label sanitised to
    // nothing falls back to, as the cases below show.
    Partition p;
    p.path = "/dev/sdb2";
    p.name = "sdb2";
    p.fs = Filesystem{Filesystem::Kind::Apfs, ""};
    p.label = std::move(label);
    p.part_label = std::move(part_label);
    return p;
}

TEST(DefaultMountFolder, SanitisesTheDisplayLabel) {
    struct Case {
        Partition partition;
        std::string expected;
    };
    // Traced from the cases: blanks of any kind become dashes, one for each blank, so three blanks
    // give three dashes. Characters other than letters, digits, dashes, underscores and inner dots
    // are dropped. Leading and trailing dots go. An emoji is dropped while its blank stays, giving
    // -Backup. A missing label falls back to the partition label, then to the kernel name, and so
    // does a label that leaves nothing.
    const Case cases[] = {
        {labelled("Macintosh HD"), "/mnt/Macintosh-HD"},
        {labelled("Data (2)"), "/mnt/Data-2"},
        {labelled("..."), "/mnt/sdb2"},
        {labelled("()/:'!"), "/mnt/sdb2"},
        {labelled("..backup."), "/mnt/backup"},
        {labelled("a.b..c"), "/mnt/a.b..c"},
        {labelled("   "), "/mnt/---"},
        {labelled("EFI/boot"), "/mnt/EFIboot"},
        {labelled("my_disk-1"), "/mnt/my_disk-1"},
        {labelled("Café Müller"), "/mnt/Café-Müller"},
        {labelled("Фото 写真 ٣"), "/mnt/Фото-写真-٣"},
        {labelled("A\u00A0B\tC\u3000D"), "/mnt/A-B-C-D"},
        {labelled("x\x01y\x7f" "z"), "/mnt/xyz"},
        {labelled("bad\xff" "byte"), "/mnt/badbyte"},
        {labelled("💾 Backup"), "/mnt/-Backup"},
        {labelled(std::nullopt, "Recovery HD"), "/mnt/Recovery-HD"},
        {labelled(std::nullopt), "/mnt/sdb2"},
    };
    for (const Case& c : cases) {
        // The case has no name of its own, so the expected folder identifies it in failures.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(default_mount_folder(c.partition), c.expected);
    }
}

// A folder name holds at most 255 bytes: a long label (NTFS allows 32 UTF-16 units, others more) is cut
// at the last whole character that fits.
TEST(DefaultMountFolder, LongLabelsAreCutToOneFolderNameAtACharacterBoundary) {
    // Repeating a piece sets a label's length in bytes exactly.
    auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    // For "aa" plus 127 two-byte letters the label is 256 bytes, and a cut at 255 would split the
    // last letter, so that letter goes whole: 2 + 126*2 = 254 bytes. "a " 200 times becomes 400
    // bytes of "a-", and 255 bytes hold 127 pairs and one more "a". The last label is 258 bytes;
    // the cut at 255 leaves 254 x's and a dot, and the trailing dot is then stripped.
    const struct {
        const char* what;
        std::string label;
        std::string name;
    } cases[] = {
        {"255 bytes stay", repeat("x", 255), repeat("x", 255)},
        {"256 bytes lose one", repeat("x", 256), repeat("x", 255)},
        {"two-byte letters, the cut on a boundary", "a" + repeat("é", 128), "a" + repeat("é", 127)},
        {"two-byte letters, the cut inside one", "aa" + repeat("é", 127), "aa" + repeat("é", 126)},
        {"three-byte letters", "a" + repeat("写", 85), "a" + repeat("写", 84)},
        {"four-byte letters", repeat("𝐀", 64), repeat("𝐀", 63)},
        {"blanks count once turned into dashes", repeat("a ", 200), repeat("a-", 127) + "a"},
        {"a dot left at the cut goes too", repeat("x", 254) + ".yyy", repeat("x", 254)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = default_mount_folder(labelled(c.label));
        EXPECT_EQ(folder, "/mnt/" + c.name);
        // Taking 5 off drops "/mnt/", so this bounds the folder name alone.
        EXPECT_LE(folder.size() - 5, 255u);
        // The cut must never leave half of a multi-byte character.
        EXPECT_TRUE(is_valid_utf8(folder));
    }
}

TEST(DefaultMountFolder, FallbackKernelNameIsNotSanitised) {
    // ".." sanitises to nothing, so the kernel name is used, and its dot stays where a label's
    // trailing dot would go.
    Partition p = labelled("..");
    p.name = "dm-0.x";
    EXPECT_EQ(default_mount_folder(p), "/mnt/dm-0.x");
}

// ---- folder checks ----------------------------------------------------------------------------

// Points the mount table at a file of the test's own, and puts the old value back afterwards.
class ScopedMountInfo {
public:
    explicit ScopedMountInfo(const fs::path& file) {
        // An earlier value is saved before it is overwritten, so the destructor can tell an unset
        // variable from a set one.
        if (const char* old = std::getenv("TUVREK_DISK_MOUNTINFO")) old_ = old;
        setenv("TUVREK_DISK_MOUNTINFO", file.c_str(), 1);
    }
    ~ScopedMountInfo() {
        // The saved value is put back, or the variable is removed when there was none.
        if (old_) setenv("TUVREK_DISK_MOUNTINFO", old_->c_str(), 1);
        else unsetenv("TUVREK_DISK_MOUNTINFO");
    }
    // Copies are deleted because each copy would restore the variable again when destroyed.
    ScopedMountInfo(const ScopedMountInfo&) = delete;
    ScopedMountInfo& operator=(const ScopedMountInfo&) = delete;

private:
    std::optional<std::string> old_;
};

class CheckMountFolder : public ::testing::Test {
protected:
    // Members are built in declaration order, so tmp_ exists before table_ points into it. The
    // empty file means nothing counts as mounted unless a test writes lines.
    CheckMountFolder() : table_(tmp_ / "mountinfo") { write_file(tmp_ / "mountinfo", ""); }

    // ASSERT stops the helper before error() is read on a success.
    void expect_refused(const std::string& folder, Err kind) {
        SCOPED_TRACE(folder);
        auto result = check_mount_folder(folder);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, kind);
    }
    // exists separates a folder already there from one that is still to be made.
    void expect_usable(const std::string& folder, bool exists) {
        SCOPED_TRACE(folder);
        auto result = check_mount_folder(folder);
        ASSERT_TRUE(result.has_value()) << result.error().code();
        EXPECT_EQ(result->exists, exists);
    }
    // Below the temporary folder's canonical form, which is what callers pass.
    std::string at(const std::string& name) const { return canonical(tmp_.path().string()) + "/" + name; }

    TempDir tmp_;
    ScopedMountInfo table_;
};

TEST_F(CheckMountFolder, RelativeOrEmptyIsNotAbsolute) {
    expect_refused("mnt/mac", Err::FolderNotAbsolute);
    expect_refused("", Err::FolderNotAbsolute);
    expect_refused("./x", Err::FolderNotAbsolute);
}

TEST_F(CheckMountFolder, SystemFoldersAreRefusedAsNotEmpty) {
    // Trailing and repeated slashes don't hide a system folder.
    for (const char* folder : {"/", "/usr/", "/home///", "/boot/efi", "/efi", "/var"}) {
        expect_refused(folder, Err::FolderNotEmpty);
    }
}

TEST_F(CheckMountFolder, DoubleSlashIsTheRoot) {
    // Two leading slashes still name the root and are refused like it.
    expect_refused("//", Err::FolderNotEmpty);
}

// However spelled, and also when a link now leads there: the kernel's own folders, and the running
// system's.
TEST_F(CheckMountFolder, SystemAndKernelFoldersHoweverSpelled) {
    // Links to system folders must be followed to be refused.
    fs::create_directory_symlink("/boot", tmp_ / "to-boot");
    fs::create_directory_symlink("/proc/self", tmp_ / "to-proc");
    // /mnt/.. and /var/.. lead to the root, and /sys/kernel/.. leads to /sys, so each is refused
    // for where it ends up.
    for (const std::string& folder : std::vector<std::string>{"/mnt/..", "/.", "//usr", "/usr/.", "/var/..", "///home", "//boot", "/./boot",
                                     "/usr/../boot", "//boot/efi", "/proc", "/sys/", "/dev/shm", "/run",
                                     "/sys/kernel/..", at("to-boot"), at("to-proc")}) {
        expect_refused(folder, Err::FolderNotEmpty);
    }
}

// The caller resolved the folder; a form that no longer resolves to itself has changed under it.
TEST_F(CheckMountFolder, FolderThatIsNoLongerCanonicalIsNotAFolder) {
    fs::create_directory(tmp_ / "empty");
    fs::create_directory_symlink(tmp_ / "empty", tmp_ / "link");
    // A link, a trailing slash and a .. step are other spellings of the folder, so each is refused
    // even though an empty folder lies behind it.
    expect_refused(at("link"), Err::FolderNotAFolder);
    expect_refused(at("empty/"), Err::FolderNotAFolder);
    expect_refused(at("empty/../empty"), Err::FolderNotAFolder);

    // Resolved, then swapped for a link to another empty folder: refused, though both are usable.
    fs::create_directory(tmp_ / "other");
    const std::string resolved = canonical(at("empty"));
    // The canonical path of a plain empty folder passes.
    expect_usable(resolved, true);
    // Once the folder is replaced with a link, the same string resolves elsewhere, and the check
    // has to notice that the form no longer matches its own resolution.
    fs::remove(tmp_ / "empty");
    fs::create_directory_symlink(tmp_ / "other", tmp_ / "empty");
    expect_refused(resolved, Err::FolderNotAFolder);
}

TEST_F(CheckMountFolder, NothingThereYet) {
    // Neither the folder nor its parent exists, and both are usable with exists false, so a whole
    // missing chain is accepted.
    expect_usable(at("new"), false);
    expect_usable(at("new/deeper"), false);
}

// What the kernel would refuse on the way, now that it is checked again: a link made to lead nowhere, a
// file to go below; a name too long or not UTF-8 says so.
TEST_F(CheckMountFolder, WhatTheKernelRefusesIsNotAFolder) {
    // broken leads to a missing target, loop is a relative link to its own name, and file is a
    // regular file used as a parent.
    write_file(tmp_ / "file", "x");
    fs::create_symlink(tmp_ / "gone", tmp_ / "broken");
    fs::create_symlink("loop", tmp_ / "loop");
    const struct {
        std::string folder;
        std::string message;
    } cases[] = {
        {at("broken"), "The mount folder exists and isn't a folder."},
        {at("file/below"), "The mount folder exists and isn't a folder."},
        {at("loop/x"), "The mount folder exists and isn't a folder."},
        {at(std::string(256, 'n')),
         "A name in the mount folder's path is longer than the 255 bytes a folder name can have."},
        {at("caf\xe9"), "The mount folder's name isn't valid UTF-8, so it can't be shown or recorded as it is. Pick a "
                         "folder whose name is."},
    };
    // Each case is checked twice: once for the kind, and once for the message text that the error
    // produces.
    for (const auto& c : cases) {
        expect_refused(c.folder, Err::FolderNotAFolder);
        auto result = check_mount_folder(c.folder);
        ASSERT_FALSE(result) << c.folder;
        EXPECT_EQ(plan_error_message(result.error()).message, c.message) << c.folder;
    }
    // Checking must never create a link's missing target.
    EXPECT_FALSE(fs::exists(tmp_ / "gone"));
}

TEST_F(CheckMountFolder, FileIsNotAFolder) {
    write_file(tmp_ / "file", "x");
    expect_refused(at("file"), Err::FolderNotAFolder);
    fs::create_symlink(tmp_ / "file", tmp_ / "link-to-file");
    // A link to a file is refused like the file itself.
    expect_refused(at("link-to-file"), Err::FolderNotAFolder);
}

TEST_F(CheckMountFolder, HiddenFileMakesItNotEmpty) {
    fs::create_directory(tmp_ / "full");
    // A dot-file alone makes the folder count as not empty.
    write_file(tmp_ / "full" / ".keep", "");
    expect_refused(at("full"), Err::FolderNotEmpty);
}

TEST_F(CheckMountFolder, EmptyFolderExists) {
    fs::create_directory(tmp_ / "empty");
    expect_usable(at("empty"), true);
    // Once canonicalised, the trailing-slash and link forms are accepted, unlike the raw forms
    // refused in the test before.
    expect_usable(canonical(at("empty/")), true);
    fs::create_directory_symlink(tmp_ / "empty", tmp_ / "link");
    expect_usable(canonical(at("link")), true);
}

TEST_F(CheckMountFolder, NulByteNamesNothingOnDisk) {
    // The part before the NUL is an existing file; it must not be what gets checked.
    write_file(tmp_ / "file", "x");
    // The whole string, NUL included, names no existing path, so the result is usable with exists
    // false.
    expect_usable(at("file") + std::string(1, '\0') + "x", false);
}

TEST_F(CheckMountFolder, MountedFolderIsInUseWhateverItHolds) {
    fs::create_directory(tmp_ / "empty");
    fs::create_directory(tmp_ / "full");
    write_file(tmp_ / "full" / "a", "");
    // Each line follows the mountinfo layout, with the mount point as the fifth field. One mount
    // is over an empty folder and one over a full one.
    write_file(tmp_ / "mountinfo",
               "36 35 98:0 / " + at("empty") + " rw,noatime master:1 - ext3 /dev/sdz1 rw\n"
               "37 35 98:0 / " + at("full") + " rw - fuse.apfs-fuse apfs-fuse rw\n");
    // Being in use is reported before emptiness, so the full folder is refused as in use and not
    // as not empty.
    expect_refused(at("empty"), Err::FolderInUse);
    expect_refused(at("full"), Err::FolderInUse);
    // The table holds the kernel's form: a trailing slash or a link, resolved first, finds it.
    fs::create_directory_symlink(tmp_ / "empty", tmp_ / "link");
    expect_refused(canonical(at("empty//")), Err::FolderInUse);
    expect_refused(canonical(at("link")), Err::FolderInUse);
}

// ---- making the folder ------------------------------------------------------------------------

class CreateMountFolder : public ::testing::Test {
protected:
    // This helper has the same form as in CheckMountFolder, built below this fixture's own
    // temporary folder.
    std::string at(const std::string& name) const { return canonical(tmp_.path().string()) + "/" + name; }
    TempDir tmp_;
};

TEST_F(CreateMountFolder, MakesTheMissingChainReadableByAllWhateverTheUmask) {
    // An empty mask and one that clears every group and other bit are both tried. The folders must
    // come out 0755 either way, so their modes can't depend on the umask.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        // A fresh temporary folder for each mask makes the second round create the chain again.
        const TempDir tmp;
        const std::string base = canonical(tmp.path().string());
        // The umask is process-wide, so it is restored right after the two calls, before any
        // ASSERT can return early.
        const mode_t old = ::umask(mask);
        auto made = create_mount_folder(base + "/a/b/c");
        // The second call finds the chain there and reports made false.
        auto again = create_mount_folder(base + "/a/b/c");
        ::umask(old);
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(made->made);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->made) << "made by someone else (an earlier call): not ours to remove";
        for (const char* folder : {"/a", "/a/b", "/a/b/c"}) {
            EXPECT_EQ(fs::status(base + folder).permissions(), fs::perms(0755)) << folder;
        }
    }
}

TEST_F(CreateMountFolder, ExistingFolderIsNotMadeHere) {
    fs::create_directories(tmp_ / "there");
    auto made = create_mount_folder(at("there"));
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(made->made);
}

// A link anywhere on the way, swapped in after the folder was resolved, is never followed.
TEST_F(CreateMountFolder, LinkOnTheWayFailsAndNothingIsMadeThroughIt) {
    fs::create_directory(tmp_ / "elsewhere");
    fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "link");
    // link leads to a real folder, and dangling to a name inside it that doesn't exist, so
    // following either would create something in elsewhere.
    fs::create_symlink(tmp_ / "elsewhere" / "target", tmp_ / "dangling");
    for (const std::string& folder :
         std::vector<std::string>{at("link"), at("link/new"), at("link/new/deeper"), at("dangling")}) {
        auto made = create_mount_folder(folder);
        ASSERT_FALSE(made) << folder;
        // Errors here are plain errno values, not PlanError kinds, and either of the two is
        // accepted for each case.
        EXPECT_TRUE(made.error() == ELOOP || made.error() == ENOTDIR) << folder << ": " << made.error();
    }
    // The empty folder shows that nothing was made through either link.
    EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

TEST_F(CreateMountFolder, FileOnTheWayOrNoAbsolutePathFails) {
    write_file(tmp_ / "file", "x");
    const struct {
        std::string folder;
        int error;
    } cases[] = {
        {at("file"), ENOTDIR},
        {at("file/below"), ENOTDIR},
        {"mnt/relative", EINVAL},
        {"", EINVAL},
        {at("a") + std::string(1, '\0') + "b", EINVAL},
    };
    for (const auto& c : cases) {
        auto made = create_mount_folder(c.folder);
        ASSERT_FALSE(made) << c.folder;
        EXPECT_EQ(made.error(), c.error) << c.folder;
    }
    // The NUL case must not create the part before the NUL.
    EXPECT_FALSE(fs::exists(tmp_ / "a"));
}

}  // namespace
}  // namespace tuvrek
