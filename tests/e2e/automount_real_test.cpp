// The real thing, as root: an ext4 image on a loop device, mounted, held busy and unmounted with the
// machine's own mount, umount and lsof, mounted again at "startup" by automount run, and mounted and
// unmounted while a user swaps folders for links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "texts.hpp"

extern char** environ;

namespace tuvrek::test {
namespace {

using Args = std::vector<std::string>;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The program's path as PATH finds it, or nothing.
std::string program_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return folder + "/" + program;
    return "";
}

bool on_path(const std::string& program) { return !program_path(program).empty(); }

// How many times the kernel shows something mounted exactly on this folder.
int mounts_on(const std::string& folder) {
    std::istringstream table(read_file("/proc/self/mountinfo"));
    std::string line;
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point == folder) ++count;
    }
    return count;
}

// The loop device with a fresh ext4 image; detached (and any mount on our folders dropped) on the way out.
struct LoopDevice {
    std::string path;
    std::string uuid;
    std::vector<std::string> folders_to_release;

    ~LoopDevice() {
        for (const auto& folder : folders_to_release)
            while (mounts_on(folder) > 0 && run({"umount", "-l", folder}).status == 0) {
            }
        if (!path.empty()) run({"losetup", "-d", path});
    }
};

// A process whose working folder is inside the mount, as a terminal left open there would be.
struct Sleeper {
    pid_t pid = -1;

    explicit Sleeper(const std::string& folder) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        char sleep[] = "sleep", sixty[] = "60";
        char* argv[] = {sleep, sixty, nullptr};
        if (posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Sleeper() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
};

class RealLoop : public ::testing::Test {
protected:
    // Declared first, removed last: the loop device and its mounts go before the folders do.
    TempDir dir;
    StandIns tools{dir / "tools"};  // systemctl only: there is no systemd here
    LoopDevice loop;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices and mount";
        if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop device support (/dev/loop-control missing)";
        for (const char* program : {"losetup", "blkid", "mkfs.ext4", "mount", "umount"})
            if (!on_path(program)) GTEST_SKIP() << program << " is not installed";

        const fs::path image = dir / "disk.img";
        write_file(image, "");
        fs::resize_file(image, 16 << 20);
        test::Run mkfs = run({"mkfs.ext4", "-q", "-F", image.string()});
        ASSERT_EQ(mkfs.status, 0) << mkfs.err;
        test::Run attached = run({"losetup", "--find", "--show", image.string()});
        if (attached.status != 0) GTEST_SKIP() << "no free loop device: " << attached.err;
        loop.path = trimmed(attached.out);
        test::Run uuid = run({"blkid", "-o", "value", "-s", "UUID", loop.path});
        ASSERT_EQ(uuid.status, 0) << uuid.err;
        loop.uuid = trimmed(uuid.out);
        ASSERT_FALSE(loop.uuid.empty());

        // Without udev lsblk knows no FSTYPE or UUID; blkid does, so the document is built from it.
        nlohmann::json device = {{"name", fs::path(loop.path).filename().string()},
                                 {"path", loop.path},
                                 {"type", "loop"},
                                 {"size", 16 << 20},
                                 {"fstype", "ext4"},
                                 {"uuid", loop.uuid},
                                 {"mountpoints", nlohmann::json::array({nullptr})},
                                 {"rm", false},
                                 {"ro", false}};
        write_file(dir / "lsblk.json", nlohmann::json{{"blockdevices", nlohmann::json::array({device})}}.dump());
        tools.add("systemctl");

        // A container may hand out loop devices without letting us mount them.
        const std::string probe = folder("probe");
        fs::create_directories(probe);
        test::Run mounted = run({"mount", "-t", "ext4", "-o", "ro", loop.path, probe});
        if (mounted.status != 0) GTEST_SKIP() << "mounting is not allowed here: " << mounted.err;
        run({"umount", probe});
    }

    std::string folder(const std::string& name) {
        std::string path = (dir / "mnt" / name).string();
        loop.folders_to_release.push_back(path);
        return path;
    }

    test::Run cli(const Args& args) const {
        RunOptions options = hermetic_options(dir.path(), tools.path_env());
        use_real_kernel(options);
        Args argv{"--elevated"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_cli(argv, options);
    }
};

TEST_F(RealLoop, BusyUnmountShowsTheHoldersAndLazyDetachesIt) {
    if (!on_path("lsof")) GTEST_SKIP() << "lsof is not installed";
    const std::string target = folder("busy");
    test::Run mounted = cli({"mount", "-p", loop.path, "-d", target, "--yes"});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    ASSERT_EQ(mounts_on(target), 1);

    Sleeper sleeper(target);
    ASSERT_GT(sleeper.pid, 0);
    test::Run busy = cli({"--json", "unmount", target});
    EXPECT_EQ(busy.status, 5) << busy.err;
    auto reply = nlohmann::json::parse(busy.out, nullptr, false);
    EXPECT_EQ(reply["error"], "busy") << busy.out;
    const std::string message = reply.value("message", "");
    const std::string head = target + kBusyText + "\n\nUsing it:\n";
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    const std::string holders = message.substr(std::min(head.size(), message.size()));
    EXPECT_NE(holders.find("COMMAND"), std::string::npos) << holders;
    EXPECT_NE(holders.find("sleep"), std::string::npos) << holders;
    EXPECT_NE(holders.find(std::to_string(sleeper.pid)), std::string::npos) << holders;
    EXPECT_EQ(mounts_on(target), 1);  // still mounted, and still recorded
    EXPECT_NE(read_file(dir / "run" / "mounts.json").find(target), std::string::npos);

    test::Run lazy = cli({"unmount", "--lazy", target});
    ASSERT_EQ(lazy.status, 0) << lazy.err;
    EXPECT_EQ(lazy.out, "$ umount -l " + target + "\nUnmounted " + target + ".\n");
    EXPECT_EQ(mounts_on(target), 0);
    EXPECT_FALSE(fs::exists(target)) << "the folder tuvrek-disk created is left behind";
    EXPECT_EQ(read_file(dir / "run" / "mounts.json"), "[]\n");
}

TEST_F(RealLoop, AFolderThatExistedBeforeStays) {
    const std::string target = folder("kept");
    fs::create_directories(target);
    test::Run mounted = cli({"mount", "-p", loop.path, "-d", target, "--yes"});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    ASSERT_EQ(mounts_on(target), 1);

    test::Run unmounted = cli({"unmount", target + "/"});
    ASSERT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(mounts_on(target), 0);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(dir / "run" / "mounts.json"), "[]\n");
}

TEST_F(RealLoop, AutomountRunMountsByUuidOnceAndSkipsWhatIsNotConnected) {
    const std::string target = folder("startup");
    const std::string absent = folder("absent");
    test::Run added = cli({"automount", "add", "-p", loop.path, "-d", target, "--yes"});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    EXPECT_EQ(tools.calls("systemctl"), (std::vector<Args>{{"enable", "tuvrek-disk-automount.service"}}));
    EXPECT_EQ(mounts_on(target), 0);  // add only remembers it
    std::string config = read_file(dir / "automount.toml");
    config += "\n[[mount]]\nuuid = \"0000-DEAD\"\ntarget = \"" + absent + "\"\nuid = 0\ngid = 0\n";
    write_file(dir / "automount.toml", config);

    test::Run first = cli({"automount", "run"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find(target + ": mounted " + loop.path + "\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(absent + ": skipped, UUID 0000-DEAD isn't connected\n"), std::string::npos) << first.out;
    EXPECT_EQ(mounts_on(target), 1);
    EXPECT_FALSE(fs::exists(absent));

    // lsblk's document knows nothing of the mount: the record, checked against the kernel table, tells.
    test::Run second = cli({"automount", "run"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find(target + ": already mounted\n"), std::string::npos) << second.out;
    EXPECT_EQ(mounts_on(target), 1);

    test::Run unmounted = cli({"unmount", loop.path});
    ASSERT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(mounts_on(target), 0);
    EXPECT_FALSE(fs::exists(target));
}

// ---- a user swapping folders for links meanwhile ----

// How many filesystems of this source (the name a tmpfs was mounted with) the kernel shows, wherever.
int mounts_of(const std::string& source) {
    std::istringstream table(read_file("/proc/self/mountinfo"));
    int count = 0;
    for (std::string line; std::getline(table, line);)
        count += line.find(" - tmpfs " + source + " ") != std::string::npos;
    return count;
}

// Swaps two names in a folder again and again (renameat2 RENAME_EXCHANGE), as a user's loop would, until
// it goes. Refusals (a name with a mount on it can't move) don't stop it.
class SwapLoop {
public:
    SwapLoop(const std::string& folder, const std::string& a, const std::string& b) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::chdir(folder.c_str()) != 0) ::_exit(1);
        for (;;) ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ~SwapLoop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;

private:
    pid_t pid_ = -1;
};

// A user's folder home/u beside root's, secret/ holding a file of root's, in a mount namespace of the
// test's own, so nothing done here reaches the machine's mounts.
class RealSwap : public RealLoop {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
        RealLoop::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(at("home/u"));
        write_file(at("secret/file"), "root's");
    }
    std::string at(const std::string& path) const { return (dir / path).string(); }
    void release(std::initializer_list<std::string> folders) {
        loop.folders_to_release.insert(loop.folders_to_release.end(), folders);
    }
    // The user's `swap` (shell, in home/u) done right before the machine's program starts: the user's
    // swap loop winning the race, every time.
    void swap_before(const std::string& program, const std::string& swap) {
        tools.add_script(program,
                         "(cd '" + at("home/u") + "' && " + swap + ")\nexec '" + program_path(program) + "' \"$@\"");
    }
    void mount_tmpfs(const std::string& source, const std::string& folder) {
        fs::create_directories(folder);
        ASSERT_EQ(::mount(source.c_str(), folder.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    }
};

TEST_F(RealSwap, AMountLandsOnTheFolderCheckedNeverThroughALinkSwappedIn) {
    const std::string target = at("home/u/disk");
    fs::create_directories(target);
    release({target, at("home/u/aside"), at("secret")});
    swap_before("mount", "mv disk aside && ln -s ../../secret disk");
    const test::Run run = cli({"--json", "mount", "-p", loop.path, "-d", target, "--yes"});
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false),
              (nlohmann::json{{"ok", false},
                              {"error", "mount-failed"},
                              {"message", "Mounting " + loop.path + " failed: mount ended without an error, but "
                                          "nothing is mounted at " + target + "."}}));
    EXPECT_EQ(mounts_on(at("secret")), 0);
    EXPECT_EQ(read_file(at("secret/file")), "root's");
    // Mounted on the folder checked, where the user moved it, and taken off again: nothing stands where
    // no one asked for it, unrecorded.
    EXPECT_EQ(mounts_on(at("home/u/aside")), 0);
    EXPECT_FALSE(fs::exists(dir / "run" / "mounts.json"));
}

// A folder on the way renamed: the mount goes to the folder checked, whose path now leads nowhere,
// and comes off again.
TEST_F(RealSwap, AMountWhosePathARenameSentElsewhereComesOffAgain) {
    const std::string target = at("home/u/d/m");
    fs::create_directories(target);
    release({target, at("home/u/e/m")});
    swap_before("mount", "mv d e");
    const test::Run run = cli({"--json", "mount", "-p", loop.path, "-d", target, "--yes"});
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false).value("error", ""), "mount-failed") << run.out;
    EXPECT_EQ(mounts_on(at("home/u/e/m")), 0);
    EXPECT_FALSE(fs::exists(dir / "run" / "mounts.json"));
}

TEST_F(RealSwap, AnUnmountTakesTheMountCheckedNeverOneALinkSwappedInLeadsTo) {
    const std::string roots = at("sys/disk");
    const std::string users = at("home/u/d/disk");
    mount_tmpfs("roots", roots);
    mount_tmpfs("users", users);
    release({roots, users, at("home/u/aside/disk")});
    swap_before("umount", "mv d aside && ln -s ../../sys d");
    const test::Run run = cli({"--json", "unmount", users});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false).value("message", ""), "Unmounted " + users + ".");
    EXPECT_EQ(mounts_of("roots"), 1);
    EXPECT_EQ(mounts_of("users"), 0);
}

// A FUSE program keeps the name it was given for its folder, moves to "/" as it goes into the
// background, and unmounts that name when it is stopped: the name must still be its own folder then.
// ("." would be "/" by then, and the whole tree would go.)
TEST_F(RealSwap, AFuseProgramStoppedUnmountsItsOwnFolderOnly) {
    nlohmann::json drives = nlohmann::json::parse(read_file(dir / "lsblk.json"));
    drives["blockdevices"][0]["fstype"] = "apfs";  // planned for apfs-fuse
    write_file(dir / "lsblk.json", drives.dump());
    const std::string target = at("home/u/mac");
    const fs::path pid_file = dir / "fuse.pid";
    release({target});
    tools.add_script("apfs-fuse", "PATH=$PATH:/usr/bin:/bin\nfor a; do mp=$a; done\n"
                                  "mount -t tmpfs apfs \"$mp\" || exit 1\ncd /\n"
                                  "sh -c 'trap \"umount -l \\\"$1\\\"; exit 0\" TERM; echo $$ > \"$2\"; "
                                  "while :; do sleep 0.1; done' fuse \"$mp\" '" + pid_file.string() +
                                      "' < /dev/null > /dev/null 2>&1 &\nexit 0");
    const test::Run run = cli({"--json", "mount", "-p", loop.path, "-d", target, "--yes"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(mounts_on(target), 1);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(pid_file).empty() && std::chrono::steady_clock::now() < until) ::usleep(10000);
    ASSERT_FALSE(read_file(pid_file).empty()) << "the program never went into the background";
    // Ended however the test ends; once gone, its number is no longer ours to signal.
    struct Daemon {
        pid_t pid;
        ~Daemon() {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } daemon{std::stoi(read_file(pid_file))};
    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    while (::kill(daemon.pid, 0) == 0 && std::chrono::steady_clock::now() < until) ::usleep(10000);
    if (::kill(daemon.pid, 0) != 0) daemon.pid = 0;
    EXPECT_EQ(daemon.pid, 0) << "still running";
    EXPECT_EQ(mounts_on(target), 0);
    EXPECT_EQ(mounts_on("/"), 1);
}

// The user's loop runs through every mount; bounded in tries and time.
constexpr int kTries = 150;
constexpr auto kTime = std::chrono::seconds(15);

TEST_F(RealSwap, WhileTheFolderIsSwappedForALinkNothingIsMountedOverRootsFolder) {
    const std::string target = at("home/u/disk");
    fs::create_directories(target);
    fs::create_directory_symlink("../../secret", at("home/u/other"));
    release({target, at("home/u/other"), at("secret")});
    const auto until = std::chrono::steady_clock::now() + kTime;
    int tries = 0;
    for (; tries < kTries && std::chrono::steady_clock::now() < until; ++tries) {
        test::Run run;
        {
            SwapLoop swapping(at("home/u"), "disk", "other");
            run = cli({"--json", "mount", "-p", loop.path, "-d", target, "--yes"});
        }
        ASSERT_EQ(mounts_on(at("secret")), 0) << "try " << tries << ": " << run.out;
        if (nlohmann::json::parse(run.out, nullptr, false).value("ok", false)) {
            // On the folder checked. The kernel lets a rename that began before the mount finish after
            // it, so the user's swap may still move that folder to the other name once it is mounted.
            EXPECT_EQ(mounts_on(target) + mounts_on(at("home/u/other")), 1) << "try " << tries << ": " << run.out;
        }
        // Whichever of the two names holds the folder now, what got mounted on it goes.
        for (const std::string& name : {target, at("home/u/other")})
            while (mounts_on(name) > 0 && ::umount2(name.c_str(), UMOUNT_NOFOLLOW) == 0) {
            }
        fs::remove(dir / "run" / "mounts.json");
    }
    EXPECT_GT(tries, 0);
}

TEST_F(RealSwap, WhileAFolderOnTheWayIsSwappedTheReplyNamesWhatWasUnmounted) {
    const std::string roots = at("sys/disk");
    const std::string users = at("home/u/d/disk");
    mount_tmpfs("roots", roots);
    mount_tmpfs("users", users);
    fs::create_directory_symlink("../../sys", at("home/u/other"));
    release({roots, users});
    const auto until = std::chrono::steady_clock::now() + kTime;
    int tries = 0;
    for (; tries < kTries && std::chrono::steady_clock::now() < until; ++tries) {
        test::Run run;
        {
            SwapLoop swapping(at("home/u"), "d", "other");
            run = cli({"--json", "unmount", users});
        }
        if (fs::is_symlink(at("home/u/d"))) {
            ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, at("home/u/d").c_str(), AT_FDCWD, at("home/u/other").c_str(),
                                RENAME_EXCHANGE), 0);
        }
        const std::string told = nlohmann::json::parse(run.out, nullptr, false).value("message", "");
        // Where the user's link stood as the run began, the folder it led to is the one typed: the run
        // unmounts that one and says so. Never another than the reply names.
        if (told == "Unmounted " + users + ".") {
            EXPECT_EQ(mounts_of("users"), 0) << "try " << tries;
            EXPECT_EQ(mounts_of("roots"), 1) << "try " << tries << ": " << told;
        } else if (told == "Unmounted " + roots + ".") {
            EXPECT_EQ(mounts_of("roots"), 0) << "try " << tries;
            EXPECT_EQ(mounts_of("users"), 1) << "try " << tries;
        } else {
            EXPECT_EQ(run.status, 5) << "try " << tries << ": " << run.out << run.err;
            EXPECT_EQ(mounts_of("roots"), 1) << "try " << tries << ": " << told;
        }
        if (mounts_of("roots") == 0) mount_tmpfs("roots", roots);
        if (mounts_of("users") == 0) mount_tmpfs("users", users);
    }
    EXPECT_GT(tries, 0);
}

}  // namespace
}  // namespace tuvrek::test
