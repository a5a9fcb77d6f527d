#include "tuvrek/folder_path.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"
#include "tuvrek/text.hpp"

namespace tuvrek {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using Refusal = FolderRefusal::Kind;

// The canonical form, or "refused" when there is none: a case that resolves must never refuse.
std::string resolved(std::string_view typed) {
    auto folder = canonical_folder(typed);
    return folder ? *folder : "refused";
}

// Spellings of folders outside any temporary folder; only what no machine of ours lacks is relied on.
TEST(CanonicalFolder, SpellingsOfTheSameFolder) {
    const struct {
        std::string typed;
        std::string canonical;
    } cases[] = {
        {"", ""},
        {"mnt/mac", "mnt/mac"},
        {"./x/", "./x/"},
        {"/", "/"},
        {"//", "/"},
        {"///", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/./.././", "/"},
        {"/mnt/..", "/"},
        {"/var/..", "/"},
        {"//usr", "/usr"},
        {"/usr/", "/usr"},
        {"/usr/.", "/usr"},
        {"///home", "/home"},
        {"/usr/../boot", "/boot"},
        {"/./boot", "/boot"},
        {"//boot//efi/", "/boot/efi"},
        {"/proc/../dev/", "/dev"},
        {"/sys/kernel/..", "/sys"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved(c.typed), c.canonical) << c.typed;
}

class CanonicalFolderLinks : public testing::Test {
protected:
    void SetUp() override {
        // The temporary folder itself may sit behind a link (TMPDIR): every expected path is below its real form.
        root_ = fs::canonical(tmp_.path()).string();
        fs::create_directories(at("dir/sub"));
        write_file(at("file"), "x");
        fs::create_directory_symlink(at("dir"), at("abs"));
        fs::create_directory_symlink("dir", at("rel"));
        fs::create_directory_symlink("abs", at("chain"));
        fs::create_directory_symlink("dir/sub", at("deep"));
        fs::create_directory_symlink("..", at("dir/up"));
        fs::create_directory_symlink("../../rel", at("dir/sub/back"));
        fs::create_symlink(at("nowhere/deeper"), at("dangling"));
        fs::create_symlink("nowhere2", at("reldangling"));
        fs::create_symlink("dir/../nowhere3", at("dangling-after-up"));
        fs::create_symlink("loop2", at("loop1"));
        fs::create_symlink("loop1", at("loop2"));
        fs::create_symlink("self", at("self"));
        fs::create_symlink("file", at("to-file"));
        fs::create_symlink("file/", at("to-file-slash"));
        fs::create_directory_symlink("/", at("to-root"));
        fs::create_directory(at("d\xff"));
        fs::create_directory_symlink("d\xff", at("l\xfe"));
        fs::create_directory_symlink("d\xff", at("to-latin1"));
        fs::create_symlink(std::string(256, 'n'), at("to-long-name"));
    }
    std::string at(const std::string& name) const { return root_ + "/" + name; }

    test::TempDir tmp_;
    std::string root_;
};

TEST_F(CanonicalFolderLinks, ResolvedAsTheKernelWalksThem) {
    const std::string nul("a\0b", 3);
    const std::string name255(255, 'n');
    const struct {
        std::string typed;
        std::string canonical;
    } cases[] = {
        {at("dir/"), at("dir")},
        {at("dir//sub/."), at("dir/sub")},
        {root_ + "//dir///sub//", at("dir/sub")},
        {at("abs"), at("dir")},
        {at("rel/sub"), at("dir/sub")},
        {at("chain/"), at("dir")},
        // Through the link's target first: dir/sub/.. is dir, where the text alone would say the root.
        {at("deep/../x"), at("dir/x")},
        {at("dir/up"), root_},
        {at("dir/up/dir/up/file"), at("file")},
        {at("dir/sub/back/sub"), at("dir/sub")},
        // A link to a file is that file; whether it may be mounted on is the folder check's to say.
        {at("to-file"), at("file")},
        {at("to-root/usr/"), "/usr"},
        {at("to-root/.."), "/"},
        // Past what exists, as mkdir -p would make it; a link found after coming back is resolved.
        {at("new/deeper/"), at("new/deeper")},
        {at("new/../dir"), at("dir")},
        {at("new/../abs/sub"), at("dir/sub")},
        {at(name255 + "/x/"), at(name255 + "/x")},
        // A NUL ends what a C call sees: the rest is kept for the caller to refuse.
        {at("abs/" + nul + "/../sub"), at("dir/" + nul + "/../sub")},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved(c.typed), c.canonical) << c.typed;
}

// What the kernel (or mkdir -p) would refuse is refused by its own name, never half resolved.
TEST_F(CanonicalFolderLinks, WhatTheKernelRefusesIsRefused) {
    // 4095 bytes of folders that don't exist yet, the last one cut to fit; one byte more is too long.
    std::string longest = root_;
    while (4095 - longest.size() > 202) longest += "/" + std::string(200, 'p');
    longest += "/" + std::string(4095 - longest.size() - 1, 'q');
    const std::string long_path = longest + "q";
    const struct {
        std::string typed;
        Refusal refusal;
    } cases[] = {
        {at("dangling"), Refusal::DanglingLink},
        {at("dangling/../y"), Refusal::DanglingLink},
        {at("reldangling/"), Refusal::DanglingLink},
        {at("dangling-after-up"), Refusal::DanglingLink},
        {at("new/../dangling"), Refusal::DanglingLink},
        {at("file/"), Refusal::BelowANonFolder},
        {at("file/."), Refusal::BelowANonFolder},
        {at("file/.."), Refusal::BelowANonFolder},
        {at("file/below"), Refusal::BelowANonFolder},
        {at("to-file/"), Refusal::BelowANonFolder},
        {at("to-file-slash"), Refusal::BelowANonFolder},
        {at("loop1"), Refusal::LinkLoop},
        {at("self/"), Refusal::LinkLoop},
        {at("dir/../loop1//./x/../y"), Refusal::LinkLoop},
        {at(std::string(256, 'n')), Refusal::NameTooLong},
        {at(std::string(256, 'n') + "/.."), Refusal::NameTooLong},
        {at("to-long-name"), Refusal::NameTooLong},
        {long_path, Refusal::PathTooLong},
        {at("l\xfe/"), Refusal::NotUtf8},
        {at("to-latin1"), Refusal::NotUtf8},
        {at("caf\xff/x"), Refusal::NotUtf8},
    };
    for (const auto& c : cases) {
        auto folder = canonical_folder(c.typed);
        ASSERT_FALSE(folder) << c.typed << " gave " << *folder;
        EXPECT_EQ(folder.error().kind, c.refusal) << c.typed;
        EXPECT_EQ(folder.error().plan_error().kind, PlanError::Kind::FolderNotAFolder) << c.typed;
    }
    ASSERT_EQ(longest.size(), 4095u);
    EXPECT_EQ(resolved(longest), longest);
}

TEST_F(CanonicalFolderLinks, LongTypedPathsThatComeBackShortAreQuick) {
    std::string back_and_forth = root_;
    for (int i = 0; i < 20000; ++i) back_and_forth += "/dir/..";
    back_and_forth += "/abs/";
    std::string deep = root_;
    for (int i = 0; i < 3000; ++i) deep += "/a//";
    for (int i = 0; i < 3000; ++i) deep += "/..";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolved(back_and_forth), at("dir"));
    EXPECT_EQ(resolved(deep + "/x"), at("x"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The window resolves as the user: below a folder the user may not search, the walk stops and the
// rest goes as typed (but for "." and repeated or trailing "/"), so that root, for whom private/link/..
// is private/deep, decides.
TEST_F(CanonicalFolderLinks, BelowAFolderTheCallerCannotSearchTheRestIsKeptAsTyped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to walk as uid 65534";
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::create_directories(at("private/deep/inner"));
    fs::create_directory_symlink("deep/inner", at("private/link"));
    fs::permissions(at("private"), fs::perms(0700));
    const std::string typed = at("private/link/.//../x/");

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const std::string as_user = resolved(typed);
        ::_exit(::write(out[1], as_user.data(), as_user.size()) == static_cast<ssize_t>(as_user.size()) ? 0 : 3);
    }
    ::close(out[1]);
    std::string as_user;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) as_user.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(as_user, at("private/link/../x"));
    EXPECT_EQ(resolved(typed), at("private/deep/x"));
}

TEST(IsSystemFolder, RunningSystemAndKernelFolders) {
    const struct {
        const char* folder;
        bool system;
    } cases[] = {
        {"/", true},          {"/usr", true},           {"/var", true},
        {"/efi", true},       {"/boot", true},          {"/home", true},
        {"/boot/efi", true},  {"/proc", true},          {"/sys", true},
        {"/dev", true},       {"/run", true},           {"/proc/1/root", true},
        {"/sys/fs/cgroup", true}, {"/dev/shm", true},   {"/dev/pts", true},
        {"/mnt", false},      {"/mnt/mac", false},      {"/usr/local", false},
        {"/home/me", false},  {"/boot/efi/EFI", false}, {"/run/media/me/usb", false},
        {"/procx", false},    {"/devices", false},      {"/sysroot", false},
        {"/runner", false},   {"", false},              {"[SWAP]", false},
        {"usr", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_system_folder(c.folder), c.system) << c.folder;
}

TEST_F(CanonicalFolderLinks, SystemFoldersHoweverSpelled) {
    fs::create_directory_symlink("/boot", at("to-boot"));
    for (const std::string& typed : std::vector<std::string>{"/mnt/..", "/.", "//usr", "/usr/.", "/var/..", "///home", "//boot", "/./boot", "/usr/../boot",
          "//boot/efi", "/dev/../proc/", "/run/", at("to-boot"), at("to-boot/"), at("to-root"),
          at("to-root/sys/..")}) {
        EXPECT_TRUE(is_system_folder(resolved(typed))) << typed;
    }
    EXPECT_FALSE(is_system_folder(resolved(at("dir/"))));
}

// A machine whose /home is a link to /var/home and whose /proc sits elsewhere: the system folders are
// compared where they lead as well as by name.
TEST_F(CanonicalFolderLinks, SystemFoldersThatAreLinksAreRefusedWhereTheyLead) {
    const std::string machine = at("machine");
    fs::create_directories(machine + "/var/home/me");
    fs::create_directories(machine + "/kernel/proc/1");
    fs::create_directories(machine + "/mnt");
    fs::create_directory_symlink("var/home", machine + "/home");
    fs::create_directory_symlink(machine + "/kernel/proc", machine + "/proc");
    const struct {
        std::string typed;
        bool system;
    } cases[] = {
        {"/home", true},           {"/home/", true},       {"/var/home", true},  {"/mnt/../home", true},
        {"/kernel/proc", true},    {"/kernel/proc/1", true}, {"/proc/1", true},  {"/var/home/me", false},
        {"/home/me", false},       {"/mnt", false},        {"/kernel", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_system_folder(resolved(machine + c.typed), machine), c.system) << c.typed;
    }
}

// Stored folders are compared by their text alone: nothing on disk changes which one they name.
TEST(LexicalFolder, DotsAndSlashesAsText) {
    const struct {
        std::string stored;
        std::string lexical;
    } cases[] = {
        {"/mnt/x", "/mnt/x"},       {"/mnt/x/", "/mnt/x"},        {"/mnt//x//", "/mnt/x"},
        {"/mnt/./x/.", "/mnt/x"},   {"/mnt/q/../x", "/mnt/x"},    {"/mnt/q/../x/", "/mnt/x"},
        {"/../mnt/x", "/mnt/x"},    {"/", "/"},                   {"//", "/"},
        {"/mnt/..", "/"},           {"", ""},                     {"mnt/x/", "mnt/x"},
        {"../x", "../x"},           {"x/..", "."},                {"/mnt/caf\xff/", "/mnt/caf\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexical_folder(c.stored), c.lexical) << c.stored;
}

TEST_F(CanonicalFolderLinks, StoredFoldersAreNeverComparedThroughLinks) {
    EXPECT_TRUE(same_stored_folder(at("dir/sub/../x/"), at("dir/x")));
    EXPECT_FALSE(same_stored_folder(at("abs"), at("dir")));
    EXPECT_FALSE(same_stored_folder(at("deep/../x"), at("dir/x")));
    EXPECT_FALSE(same_stored_folder("/mnt/mac", "/mnt/MAC"));
}

}  // namespace
}  // namespace tuvrek
