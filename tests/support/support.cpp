/*
 * Runs programs as child processes for tests. start builds the child's environment from the test's
 * own plus RunOptions, forks, connects pipes or a file to the child's standard streams and execs;
 * the returned Started then feeds standard input and drains both outputs through poll until a
 * condition holds, the streams end, or finish reaps the child into a Run. Around that sit helpers
 * that fill RunOptions for hermetic runs of tuvrek-disk, and StandIns, which writes recording
 * shell scripts into a bin folder and reads their call logs back. RAII guards put back environment
 * variables, the file-size limit and signal handler, or hold a lock file until released.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

// The test process's own environment, read by build_env as the base of every child's environment.
extern char** environ;

namespace tuvrek::test {

namespace {

// Order matters: the test's variables are copied, names in unset are erased, then env is applied,
// so a name both unset and set ends with the set value. The map keeps one value per name, sorted,
// the last copy winning; e.g. environ {A=1, B=2}, unset {B}, env {B=3} gives {A=1, B=3}.
std::vector<std::string> build_env(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string item = *e;
        auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first '=', so X=a=b keeps the value a=b; entries without '=' were skipped
        // above.
        env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    for (const auto& name : options.unset) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Searches the child's PATH, not the test's: a name holding a slash is used as it is, otherwise
// each PATH folder is tried in order and the first executable candidate wins. Without a PATH entry
// /usr/bin:/bin is searched; when nothing matches the bare name comes back unchanged.
std::string lookup_path(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/bin:/bin";
    for (const auto& e : env)
        if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // An empty PATH element, as in a::b, stands for the current folder.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

}  // namespace

// Pipes are made close-on-exec so the child keeps only the copies dup2 puts on descriptors 0, 1
// and 2, which lose that flag. Exit 126 reports that stdin_file couldn't be opened or cwd entered,
// 127 that execve failed; both reach the test as Run::status.
Started start(const std::vector<std::string>& argv, const RunOptions& options) {
    auto env = build_env(options);
    // argv[0] is resolved before fork, against the PATH the child will get.
    std::string program = lookup_path(argv.at(0), env);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A process group of its own lets the destructor and the timeout kill -pid, reaching
        // whatever the child started as well.
        setpgid(0, 0);
        if (options.umask) ::umask(*options.umask);
        // stdin_file takes precedence; the pipe's write end is then closed at once by the
        // constructor, since it gets nothing to write.
        if (!options.stdin_file.empty()) {
            int fd = open(options.stdin_file.c_str(), O_RDONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 0);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(program.c_str(), args.data(), envp.data());
        // _exit rather than exit, so the child never runs the test's atexit handlers or flushes
        // stdio buffers copied at fork.
        _exit(127);
    }
    // The parent must drop the child's ends: while a write end stayed open here, reads on out and
    // err would never see end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    return Started(pid, in_pipe[1], out_pipe[0], err_pipe[0], options);
}

// An empty payload closes the write end at once so the child sees end of file immediately. A
// nonblocking write end lets pump write what fits without stalling. SIGPIPE is ignored for the
// whole test process, so a child that exits before reading its input makes write fail with EPIPE
// instead of killing the test.
Started::Started(pid_t pid, int in, int out, int err, const RunOptions& options)
    : pid_(pid), in_(in), out_(out), err_(err), timeout_seconds_(options.timeout_seconds),
      started_at_(std::chrono::steady_clock::now()) {
    // Feed standard input while draining both outputs, so no pipe can fill up and block the child.
    to_write_ = options.stdin_file.empty() ? options.stdin_data : "";
    if (to_write_.empty()) {
        close(in_);
        in_ = -1;
    } else {
        fcntl(in_, F_SETFL, O_NONBLOCK);
    }
    signal(SIGPIPE, SIG_IGN);
}

// The source is left with pid_ and every descriptor at -1, so its destructor returns at once and
// nothing is closed or killed twice.
Started::Started(Started&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)), to_write_(std::move(other.to_write_)), written_(other.written_),
      timeout_seconds_(other.timeout_seconds_), so_far_(std::move(other.so_far_)), killed_(other.killed_),
      started_at_(other.started_at_) {}

// pid_ is -1 after finish or a move, so only a child not yet waited for is killed; killing the
// group first lets the finish call below see the streams end and waitpid return.
Started::~Started() {
    if (pid_ < 0) return;
    kill(-pid_, SIGKILL);
    finish();
}

// Loops while either output is open. With until it returns once the predicate holds or seconds
// have passed; without one, as from finish, it runs to the end of both streams. The kill deadline
// counts from start, not from this call: with timeout_seconds 60 and wait_for(…, 30) called at 50
// s, give_up_at is 80 s, but at 60 s the group is killed once, the streams close and the loop ends
// first.
void Started::pump(const std::function<bool(const Run&)>* until, double seconds) {
    const auto kill_at = started_at_ + std::chrono::duration<double>(timeout_seconds_);
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out_ >= 0 || err_ >= 0) {
        // Checked before polling, so output already gathered satisfies the predicate without
        // waiting.
        if (until && (*until)(so_far_)) return;
        const auto now = std::chrono::steady_clock::now();
        if (until && now > give_up_at) return;
        if (now > kill_at && !killed_) {
            kill(-pid_, SIGKILL);
            killed_ = true;
        }
        pollfd fds[3];
        int n = 0;
        if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
        if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
        if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
        // A 100 ms timeout or an interrupted poll simply restarts the loop, so predicate and
        // deadlines are rechecked even while the child is silent.
        if (poll(fds, n, 100) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            // A short write only advances written_ for a later round; a write error such as EPIPE,
            // or having written everything, closes the end so the child sees end of file.
            if (fds[i].fd == in_) {
                ssize_t w = write(in_, to_write_.data() + written_, to_write_.size() - written_);
                if (w > 0) written_ += size_t(w);
                if (w < 0 || written_ == to_write_.size()) {
                    close(in_);
                    in_ = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            // Taken before any close below, while out_ still holds this descriptor; end of file or
            // a read error closes the stream and drops it from later poll sets.
            const bool is_out = fds[i].fd == out_;
            if (r > 0) {
                (is_out ? so_far_.out : so_far_.err).append(buf, size_t(r));
            } else {
                close(fds[i].fd);
                (is_out ? out_ : err_) = -1;
            }
        }
    }
}

// The predicate is evaluated again after pump, so output whose streams ended with the condition
// met still counts as true.
bool Started::wait_for(const std::function<bool(const Run&)>& until, double seconds) {
    pump(&until, seconds);
    return until(so_far_);
}

// Reads to the end first, then closes an unfinished standard input and reaps, retrying waitpid
// when interrupted. Status is the exit code, or 128 plus the signal, so the timeout's SIGKILL
// gives 137. pid_ becomes -1 so the destructor does nothing more.
Run Started::finish() {
    pump(nullptr, 0);
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    Run result = std::move(so_far_);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// The temporary Started's destructor finds pid_ at -1 after finish and returns at once.
Run run(const std::vector<std::string>& argv, const RunOptions& options) { return start(argv, options).finish(); }

// kill with signal 0 only tests that the id exists. In /proc/<pid>/stat the state letter comes two
// characters after the last ')', which ends the command name; rfind is used because that name may
// itself hold ')'. E.g. "12 (a) b) Z 1" gives Z, so the process counts as gone; an unreadable or
// short stat counts as alive.
bool process_alive(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    // A zombie still answers kill; its state in /proc says it is done.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

// Every variable points under root whether or not the file exists there; PATH is replaced only
// when given, otherwise the test's PATH is inherited.
RunOptions hermetic_options(const fs::path& root, const std::optional<std::string>& path) {
    RunOptions options;
    options.env = {
        {"TUVREK_DISK_LSBLK_JSON", (root / "lsblk.json").string()},
        {"TUVREK_DISK_MOUNTINFO", (root / "mountinfo").string()},
        {"TUVREK_DISK_RUN_DIR", (root / "run").string()},
        {"TUVREK_DISK_AUTOMOUNT_CONF", (root / "automount.toml").string()},
        {"TUVREK_DISK_SYS_MODULE_DIR", (root / "sys-module").string()},
        {"TUVREK_MODULES_DIR", (root / "modules").string()},
        {"TUVREK_DISK_FILESYSTEMS", (root / "filesystems").string()},
    };
    if (path) options.env["PATH"] = *path;
    options.unset = {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"};
    return options;
}

// Erased from env and added to unset, so build_env removes it from the test's own environment too
// and the child sees no such variable at all.
void use_machine(RunOptions& options, const std::string& name) {
    options.env.erase(name);
    options.unset.push_back(name);
}

// The lsblk document, run folder and automount configuration stay under root.
void use_real_kernel(RunOptions& options) {
    for (const char* name :
         {"TUVREK_DISK_MOUNTINFO", "TUVREK_DISK_SYS_MODULE_DIR", "TUVREK_MODULES_DIR", "TUVREK_DISK_FILESYSTEMS"})
        use_machine(options, name);
}

// Any LD_PRELOAD already in options.env is replaced; ASAN_OPTIONS keeps the test's own settings,
// with the link-order check appended after them.
void preload_folder_fsync_failure(RunOptions& options) {
    options.env["LD_PRELOAD"] = TUVREK_FOLDER_FSYNC_FAILS;
    // A sanitized program wants its runtime loaded first; the preloaded library comes before it here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}

std::string cli_binary() { return std::string(TUVREK_BIN_DIR) + "/tuvrek-disk"; }
std::string gui_binary() { return std::string(TUVREK_BIN_DIR) + "/brevane"; }

Run run_cli(const std::vector<std::string>& args, const RunOptions& options) { return start_cli(args, options).finish(); }

Started start_cli(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{cli_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv, options);
}

std::string fixture_path(const std::string& name) { return std::string(TUVREK_FIXTURES_DIR) + "/" + name; }

// mkdtemp replaces XXXXXX in place and creates the folder with mode 0700, so two tests never share
// one.
TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tuvrek-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Errors are collected in ec so removal never throws from a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parent folders are created first and an existing file is truncated.
void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Trailing newlines and spaces are stripped, so the result can be used as a folder name directly.
std::string running_release() {
    std::string release = read_file("/proc/sys/kernel/osrelease");
    while (!release.empty() && (release.back() == '\n' || release.back() == ' ')) release.pop_back();
    return release;
}

// The search resumes after the inserted text, so a `to` holding `from` is not replaced again: "aa"
// with a → ab gives "abab".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Appends one line in the kernel's mountinfo layout; only the folder and the device vary, the
// other fields are fixed.
void mount_in_table(const fs::path& table, const std::string& folder, const std::string& device) {
    fs::create_directories(folder);
    std::ofstream(table, std::ios::binary | std::ios::app)
        << "90 1 8:1 / " << folder << " rw,relatime - ext4 " << device << " rw\n";
}

// Names come in directory iteration order, which is unspecified; an empty prefix matches every
// name.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

namespace {
// Inside single quotes sh keeps every byte literal; an embedded quote closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}
}  // namespace

StandIns::StandIns(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "calls");
}

void StandIns::add_script(const std::string& name, const std::string& body) {
    fs::path calls = dir_ / "calls" / name;
    std::string script = "#!/bin/sh\n"
                         "{ first=1; for a in \"$@\"; do if [ $first = 1 ]; then first=0; else printf '\\037'; fi; "
                         "printf '%s' \"$a\"; done; printf '\\n'; } >> " +
                         shell_quote(calls.string()) + "\n" +
                         // The folder handed over as descriptor 3, or an empty line.
                         "{ (PATH=$PATH:/usr/bin:/bin; readlink /proc/$$/fd/3) || echo; } >> " +
                         shell_quote(calls.string() + ".folder") + " 2>/dev/null\n" + body + "\n";
    fs::path file = dir_ / "bin" / name;
    write_file(file, script);
    // Executable by anyone, so a child running under another user can still run it.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Standard output is printed before standard error, each with a trailing newline; empty strings
// print nothing.
void StandIns::add(const std::string& name, int exit_code, const std::string& err, const std::string& out) {
    std::string body;
    if (!out.empty()) body += "printf '%s\\n' " + shell_quote(out) + "\n";
    if (!err.empty()) body += "printf '%s\\n' " + shell_quote(err) + " >&2\n";
    body += "exit " + std::to_string(exit_code);
    add_script(name, body);
}

// An empty line is a call with no arguments; otherwise splitting keeps empty fields, so a␟␟b gives
// {a, "", b}. With sep at npos, substr takes the rest of the line.
std::vector<std::vector<std::string>> StandIns::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> result;
    std::string content = read_file(dir_ / "calls" / name);
    std::stringstream ss(content);
    std::string line;
    while (std::getline(ss, line)) {
        std::vector<std::string> args;
        if (!line.empty()) {
            size_t start = 0;
            while (true) {
                size_t sep = line.find('\x1f', start);
                args.push_back(line.substr(start, sep - start));
                if (sep == std::string::npos) break;
                start = sep + 1;
            }
        }
        result.push_back(args);
    }
    return result;
}

// The n-th folder line is paired with the n-th call; a folder file with fewer lines leaves the
// later folders empty.
std::vector<CallIn> StandIns::calls_in(const std::string& name) const {
    std::vector<CallIn> result;
    std::stringstream folders(read_file(dir_ / "calls" / (name + ".folder")));
    for (auto& args : calls(name)) {
        std::string folder;
        std::getline(folders, folder);
        result.push_back(CallIn{std::move(folder), std::move(args)});
    }
    return result;
}

// Found by googletest to print a CallIn in failure messages.
void PrintTo(const CallIn& call, std::ostream* os) {
    *os << "in " << call.folder << ":";
    for (const auto& arg : call.args) *os << " " << arg;
}

// Uses the test's own PATH, or /usr/bin:/bin when it is unset.
std::string StandIns::path_env() const {
    const char* path = std::getenv("PATH");
    return bin().string() + ":" + (path ? path : "/usr/bin:/bin");
}

namespace {

// The lock is held for the change of the table alone, as short as the kernel's own: a stand-in that
// held it longer would make runs at once take turns on its account.
const std::string kLockedTable =
    "PATH=$PATH:/usr/bin:/bin\n"
    "table=$TUVREK_DISK_MOUNTINFO\n"
    "real=$(realpath -m -- \"$target\")\n"
    "exec 9>>\"$table.lock\"\n"
    "flock 9\n";

}  // namespace

namespace {

// The loop keeps the last argument as target, the one before it as device, and the word after the
// last -o as opts: -o ro,noatime /dev/sdb1 /proc/self/fd/3/ gives mode ro, device /dev/sdb1, and a
// target that realpath resolves through the inherited descriptor 3. The lock is dropped by exec
// 9>&- before `then` runs; $$ fills the line's first field.
std::string mount_table_body(const std::string& first, const std::string& then) {
    return first + "\nprev=; opts=; device=; target=\n"
                   "for a; do [ \"$prev\" = -o ] && opts=$a; prev=$a; device=$target; target=$a; done\n"
                   "case $opts in ro | ro,*) mode=ro ;; *) mode=rw ;; esac\n" +
           kLockedTable +
           // One write of one line: a reader sees the table without it or with all of it.
           "printf '%s 1 8:1 / %s %s,relatime - ext4 %s %s\\n' $$ \"$real\" $mode \"$device\" $mode >> \"$table\"\n"
           "exec 9>&-\n" +
           then;
}

}  // namespace

// Same body as the mount made by add_mount_table_standins, with no leading lines and `then` after
// the append.
void add_mount_table_standin(StandIns& stand, const std::string& name, const std::string& then) {
    stand.add_script(name, mount_table_body("", then));
}

// umount finds the last table line whose fifth field is the resolved folder (n keeps the latest
// NR, n + 0 prints 0 when none matched), fails with exit 32 if none, otherwise copies every other
// line to a per-process file and renames it over the table. Its lock stays held until the script
// exits.
void add_mount_table_standins(StandIns& stand, const std::string& first) {
    stand.add_script("mount", mount_table_body(first, ""));
    stand.add_script("umount",
                     first + "\nfor a; do target=$a; done\n" + kLockedTable +
                         "line=$(awk -v t=\"$real\" '$5 == t { n = NR } END { print n + 0 }' \"$table\")\n"
                         "if [ \"$line\" = 0 ]; then echo \"umount: $target: not mounted.\" >&2; exit 32; fi\n"
                         "awk -v n=\"$line\" 'NR != n' \"$table\" > \"$table.$$\"\n"
                         "mv \"$table.$$\" \"$table\"");
}

namespace {

// The plan's arguments with the folder, last, named through the descriptor it is handed as.
CallIn on_held_folder(std::vector<std::string> args) {
    // args must not be empty. E.g. {/dev/sdb1, /mnt/usb} gives folder /mnt/usb and args
    // {/dev/sdb1, /proc/self/fd/3/}.
    std::string folder = args.back();
    args.back() = "/proc/self/fd/3/";
    return CallIn{std::move(folder), std::move(args)};
}

}  // namespace

// E.g. {/dev/sdb1, /mnt/usb} becomes {--no-canonicalize, /dev/sdb1, /proc/self/fd/3/} in /mnt/usb.
CallIn mount_call(std::vector<std::string> plan_args) {
    CallIn call = on_held_folder(std::move(plan_args));
    call.args.insert(call.args.begin(), "--no-canonicalize");
    return call;
}

CallIn fuse_call(std::vector<std::string> plan_args) { return on_held_folder(std::move(plan_args)); }

// Argument order is fixed: --no-canonicalize, then -l when lazy, then the descriptor path.
CallIn umount_call(const std::string& folder, bool lazy) {
    CallIn call{folder, {"--no-canonicalize"}};
    if (lazy) call.args.push_back("-l");
    call.args.push_back("/proc/self/fd/3/");
    return call;
}

// Saves the value as it stood just before this call; an empty value and an unset variable are kept
// apart by the optional.
void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    // Newest first, so a variable set twice ends as it was before the first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
        else unsetenv(it->first.c_str());
    }
}

// SIGXFSZ is ignored before the limit is lowered, so a write past it returns EFBIG instead of
// killing the test. Only the soft limit changes and the hard limit stays, so the destructor can
// raise it back.
ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action_);
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit lowered = old_limit_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
}

// The limit comes back before the handler, so no moment has the low limit with SIGXFSZ at its
// default action.
ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
}

// chmod and fchmod set the modes whatever the umask or an existing file's mode. O_CLOEXEC keeps
// started children from inheriting the descriptor, which would keep the lock after release().
// LOCK_EX blocks until any other holder lets go.
HeldLock::HeldLock(const fs::path& run_dir) {
    fs::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0755);
    fd_ = ::open((run_dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::fchmod(fd_, 0600) != 0 || ::flock(fd_, LOCK_EX) != 0)
        throw std::runtime_error("can't hold " + (run_dir / "lock").string());
}

// Closing the only descriptor drops the lock; fd_ at -1 makes a second call, such as the
// destructor's, do nothing.
void HeldLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tuvrek::test
