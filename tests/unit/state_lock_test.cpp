#include "tuvrek/state_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support.hpp"

namespace tuvrek {
namespace {

namespace fs = std::filesystem;

// One byte through a pipe, with a limit on the wait for it: 0 when nothing came in time.
char read_byte(int fd, int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) != 1) return 0;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

void write_byte(int fd, char byte) { (void)!::write(fd, &byte, 1); }

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int in() const { return fds[0]; }
    int out() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

// The child's exit status, waiting for it at most a few seconds (then it is killed: -1).
int wait_child(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// The type and permission bits, without following a link.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & (S_IFMT | 07777);
}

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_ino;
}

void make_file(const fs::path& path, mode_t mode) {
    test::write_file(path, "");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class StateLockTest : public testing::Test {
protected:
    void SetUp() override { env_.set("TUVREK_DISK_RUN_DIR", run_dir().string()); }
    fs::path run_dir() const { return dir_ / "run"; }

    test::TempDir dir_;
    test::ScopedEnv env_;
};

// Two runs: the second says it waits, and goes on only once the first has let go.
TEST_F(StateLockTest, SecondRunWaitsUntilTheFirstReleases) {
    Pipe first_says, first_hears, second_says;

    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        auto lock = lock_state([&] { write_byte(first_says.out(), 'W'); });
        if (!lock) ::_exit(1);
        write_byte(first_says.out(), 'L');
        read_byte(first_hears.in(), 10'000);  // held until told
        ::_exit(0);
    }
    ASSERT_EQ(read_byte(first_says.in(), 5'000), 'L') << "the first run takes a free lock without waiting";

    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        int waits = 0;
        auto lock = lock_state([&] {
            ++waits;
            write_byte(second_says.out(), 'W');
        });
        if (!lock) ::_exit(1);
        write_byte(second_says.out(), 'L');
        ::_exit(waits == 1 ? 0 : 2);
    }
    EXPECT_EQ(read_byte(second_says.in(), 5'000), 'W');
    EXPECT_EQ(read_byte(second_says.in(), 300), 0) << "the second run got the lock while the first held it";

    write_byte(first_hears.out(), 'R');
    EXPECT_EQ(wait_child(first), 0);
    EXPECT_EQ(read_byte(second_says.in(), 5'000), 'L');
    EXPECT_EQ(wait_child(second), 0) << "on_wait runs exactly once";
}

TEST_F(StateLockTest, ReleasedWhenTheLockGoesAndFreeAgainInTheSameProcess) {
    int waits = 0;
    {
        auto lock = lock_state([&] { ++waits; });
        ASSERT_TRUE(lock) << lock.error().errnum;
        StateLock moved = std::move(*lock);
    }
    auto again = lock_state([&] { ++waits; });
    ASSERT_TRUE(again) << again.error().errnum;
    EXPECT_EQ(waits, 0);
}

void on_alarm(int) {}

// A signal while waiting ends the wait, so that the caller can stop.
TEST_F(StateLockTest, SignalWhileWaitingEndsTheWait) {
    Pipe first_says, first_hears;
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        auto lock = lock_state({});
        if (!lock) ::_exit(1);
        write_byte(first_says.out(), 'L');
        read_byte(first_hears.in(), 10'000);
        ::_exit(0);
    }
    ASSERT_EQ(read_byte(first_says.in(), 5'000), 'L');

    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        struct sigaction action {};
        action.sa_handler = on_alarm;  // no SA_RESTART: the wait is cut short
        ::sigaction(SIGALRM, &action, nullptr);
        ::alarm(1);
        auto lock = lock_state({});
        ::_exit(!lock && lock.error().kind == StateLockError::Kind::Interrupted ? 0 : 1);
    }
    EXPECT_EQ(wait_child(second), 0);
    write_byte(first_hears.out(), 'R');
    EXPECT_EQ(wait_child(first), 0);
}

// The folder readable by all, as mounts.json in it is; the lock file its owner's alone.
TEST_F(StateLockTest, LockFileIs0600AndRunFolder0755WhateverTheUmask) {
    for (const mode_t mask : {0, 077, 0777}) {
        const fs::path folder = dir_ / ("umask-" + std::to_string(mask)) / "run";
        env_.set("TUVREK_DISK_RUN_DIR", folder.string());
        const mode_t old = ::umask(mask);
        auto lock = lock_state({});
        ::umask(old);
        ASSERT_TRUE(lock) << mask << ": " << lock.error().errnum;
        EXPECT_EQ(mode_of(folder.parent_path()), S_IFDIR | 0755u) << mask;
        EXPECT_EQ(mode_of(folder), S_IFDIR | 0755u) << mask;
        EXPECT_EQ(mode_of(folder / "lock"), S_IFREG | 0600u) << mask;
    }
}

TEST_F(StateLockTest, ALockFileToTrustIsKept) {
    fs::create_directories(run_dir());
    test::write_file(run_dir() / "lock", "");
    fs::permissions(run_dir() / "lock", fs::perms(0600));
    const ino_t before = inode_of(run_dir() / "lock");
    auto lock = lock_state({});
    ASSERT_TRUE(lock) << lock.error().errnum;
    EXPECT_EQ(inode_of(run_dir() / "lock"), before);
}

// What a run may find at the lock's place: left by an older version, put there by hand, or by a user
// while the folder was open to them.
struct Found {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
    bool needs_root = false;
};
void PrintTo(const Found& c, std::ostream* os) { *os << c.name; }

class UntrustedLockFile : public StateLockTest, public ::testing::WithParamInterface<Found> {};

// Replaced at once by a new file of the run's own, 0600: never followed, never opened, never waited
// on, whoever holds it. The new one is the lock: a second run waits for it.
TEST_P(UntrustedLockFile, IsReplacedNeverFollowed) {
    if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to uid 65534";
    const fs::path lock = run_dir() / "lock";
    test::TempDir elsewhere;
    test::write_file(elsewhere / "kept", "precious\n");
    fs::create_directories(run_dir());
    GetParam().make(lock, elsewhere.path());
    const ino_t before = inode_of(lock);
    // Held by whoever could open it.
    const int held = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (held >= 0) ::flock(held, LOCK_EX | LOCK_NB);

    // Started first: a process forked while this one holds the lock would hold it too.
    Pipe go, says;
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        read_byte(go.in(), 10'000);
        auto again = lock_state([&] { write_byte(says.out(), 'W'); });
        write_byte(says.out(), again ? 'L' : 'F');
        ::_exit(0);
    }
    {
        int waits = 0;
        auto taken = lock_state([&] { ++waits; });
        ASSERT_TRUE(taken) << taken.error().errnum;
        EXPECT_EQ(waits, 0);
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, S_IFREG | 0600u);
        EXPECT_EQ(after.st_uid, ::geteuid());
        EXPECT_NE(after.st_ino, before);
        EXPECT_EQ(test::names_starting(run_dir(), ""), (std::vector<std::string>{"lock"}));
        EXPECT_EQ(test::names_starting(elsewhere.path(), ""), (std::vector<std::string>{"kept"}));
        EXPECT_EQ(test::read_file(elsewhere / "kept"), "precious\n");

        write_byte(go.out(), 'G');
        EXPECT_EQ(read_byte(says.in(), 5'000), 'W');
        EXPECT_EQ(read_byte(says.in(), 200), 0) << "the second run got the lock while the first held it";
    }
    EXPECT_EQ(read_byte(says.in(), 5'000), 'L');
    EXPECT_EQ(wait_child(second), 0);
    if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UntrustedLockFile,
    ::testing::Values(
        Found{"LinkToAFile", [](const fs::path& lock, const fs::path& e) { fs::create_symlink(e / "kept", lock); }},
        Found{"LinkToNothing", [](const fs::path& lock, const fs::path& e) { fs::create_symlink(e / "made", lock); }},
        Found{"LinkToAFolder", [](const fs::path& lock, const fs::path& e) { fs::create_symlink(e, lock); }},
        Found{"Fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        Found{"EmptyFolder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
        Found{"FileOfAnOlderVersion0644", [](const fs::path& lock, const fs::path&) { make_file(lock, 0644); }},
        Found{"FileOthersCanWrite", [](const fs::path& lock, const fs::path&) { make_file(lock, 0606); }},
        Found{"FileOnlyReadable", [](const fs::path& lock, const fs::path&) { make_file(lock, 0400); }},
        Found{"FileOfAnotherUser",
              [](const fs::path& lock, const fs::path&) {
                  make_file(lock, 0600);
                  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
              },
              true}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is removed but an empty folder: one that holds something was put there by hand.
TEST_F(StateLockTest, AFolderWithSomethingInItIsLeftAlone) {
    fs::create_directories(run_dir() / "lock");
    test::write_file(run_dir() / "lock" / "note", "x");
    auto lock = lock_state({});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, StateLockError::Kind::Failed);
    EXPECT_EQ(lock.error().errnum, ENOTEMPTY);
    EXPECT_EQ(test::read_file(run_dir() / "lock" / "note"), "x");
    EXPECT_EQ(test::names_starting(run_dir(), ""), (std::vector<std::string>{"lock"}));
}

// A new lock file that a run left on its way in (it ended before renaming it) is taken up; anything
// else at that name was put by hand: it is left as it is, and the lock is not had.
TEST_F(StateLockTest, TheNewLockFileOfARunThatEndedIsTakenUpAndNothingElse) {
    fs::create_directories(run_dir());
    make_file(run_dir() / "lock", 0644);
    make_file(run_dir() / "lock.new", 0400);
    const ino_t left = inode_of(run_dir() / "lock.new");
    auto lock = lock_state({});
    ASSERT_TRUE(lock) << lock.error().errnum;
    EXPECT_EQ(inode_of(run_dir() / "lock"), left);
    EXPECT_EQ(mode_of(run_dir() / "lock"), S_IFREG | 0600u);
    EXPECT_EQ(test::names_starting(run_dir(), ""), (std::vector<std::string>{"lock"}));

    const fs::path other = dir_ / "other";
    fs::create_directories(other / "run");
    env_.set("TUVREK_DISK_RUN_DIR", (other / "run").string());
    make_file(other / "run" / "lock", 0644);
    fs::create_symlink(other / "elsewhere", other / "run" / "lock.new");
    auto refused = lock_state({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errnum, ELOOP);
    EXPECT_TRUE(fs::is_symlink(other / "run" / "lock.new"));
    EXPECT_FALSE(fs::exists(other / "elsewhere"));
}

// Whoever else may write in the run folder could swap the lock file or take it away: refused, with
// nothing made there.
TEST_F(StateLockTest, ARunFolderOthersMayWriteInIsRefused) {
    for (const mode_t mode : {0775, 0757, 0777, 01777}) {
        const fs::path folder = dir_ / ("mode-" + std::to_string(mode));
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        env_.set("TUVREK_DISK_RUN_DIR", folder.string());
        auto lock = lock_state({});
        ASSERT_FALSE(lock) << mode;
        EXPECT_EQ(lock.error().kind, StateLockError::Kind::OpenToOthers) << mode;
        EXPECT_TRUE(fs::is_empty(folder)) << mode;
    }
}

TEST_F(StateLockTest, ARunFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to uid 65534";
    fs::create_directories(run_dir());
    ASSERT_EQ(::chown(run_dir().c_str(), 65534, 65534), 0);
    auto lock = lock_state({});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, StateLockError::Kind::NotOurs);
    EXPECT_EQ(lock.error().owner, 65534u);
    EXPECT_TRUE(fs::is_empty(run_dir()));
}

TEST_F(StateLockTest, RunFolderThatCannotBeMadeIsTheErrno) {
    test::write_file(dir_ / "plain", "x");
    env_.set("TUVREK_DISK_RUN_DIR", (dir_ / "plain" / "run").string());
    auto lock = lock_state({});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, StateLockError::Kind::Failed);
    EXPECT_EQ(lock.error().errnum, ENOTDIR);
}

// Runs at once that all find a lock file to replace: one holds the lock at a time all the same, as
// a mark that only the holder makes shows. Several rounds, for the races between the replacements.
TEST_F(StateLockTest, RunsThatReplaceTheLockAtOnceNeverHoldTwo) {
    constexpr int kRunsAtOnce = 12;
    const fs::path mark = dir_ / "held";
    fs::create_directories(run_dir());
    for (int round = 0; round < 40; ++round) {
        fs::remove(run_dir() / "lock");
        make_file(run_dir() / "lock", 0644);
        Pipe go;
        std::vector<pid_t> runs;
        for (int i = 0; i < kRunsAtOnce; ++i) {
            const pid_t run = ::fork();
            ASSERT_GE(run, 0);
            if (run == 0) {
                read_byte(go.in(), 5'000);
                auto lock = lock_state({});
                if (!lock) ::_exit(1);
                const int made = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (made < 0) ::_exit(2);  // another run holds it too
                ::close(made);
                ::usleep(1'000);
                ::unlink(mark.c_str());
                ::_exit(0);
            }
            runs.push_back(run);
        }
        for (int i = 0; i < kRunsAtOnce; ++i) write_byte(go.out(), 'G');
        for (const pid_t run : runs) EXPECT_EQ(wait_child(run), 0) << "round " << round;
        EXPECT_EQ(mode_of(run_dir() / "lock"), S_IFREG | 0600u);
        EXPECT_EQ(test::names_starting(run_dir(), ""), (std::vector<std::string>{"lock"}));
    }
}

}  // namespace
}  // namespace tuvrek
