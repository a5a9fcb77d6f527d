#include "state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "env_override.hpp"
#include "tuvrek/text.hpp"
#include "tuvrek/unique_fd.hpp"
#include "whole_file.hpp"

namespace tuvrek {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// 0 or the errno.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

// The rename itself reaches the disk only with its folder: 0 or the errno. A folder that can't be
// opened, or a filesystem that can't flush one, leaves it to the kernel.
int sync_folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return 0;
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

// A new file prefix.XXXXXX holding content, 0644 and flushed; its name is set either way. 0 or the errno,
// and then nothing of ours is left. Unique and made with O_EXCL: a link or a file planted at any name
// is never followed or cut, and runs writing at the same time never share one.
int make_unique_file(const std::string& prefix, std::string_view content, std::string& name) {
    name = prefix + ".XXXXXX";
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    // Nothing was made, so nothing is removed: the name may belong to something else.
    if (!fd) return errno;

    auto give_up = [&name](int errnum) {
        ::unlink(name.c_str());
        return errnum;
    };
    // mkostemp makes it 0600.
    if (::fchmod(fd.get(), kFileMode) != 0) return give_up(errno);
    if (const int error = write_all(fd.get(), content)) return give_up(error);
    // Flushed before the rename: after a power loss the file is then the old one or the new one.
    if (::fsync(fd.get()) != 0) return give_up(errno);
    if (const int error = fd.close()) return give_up(error);
    return 0;
}

}  // namespace

std::filesystem::path run_folder() { return env_override("TUVREK_DISK_RUN_DIR").value_or("/run/tuvrek-disk"); }

Result<HeldFolder, int> make_folders(std::string_view folder, Links links, Missing missing) {
    if (holds_nul(folder)) return fail(EINVAL);
    const int follow = links == Links::Refuse ? O_NOFOLLOW : 0;
    HeldFolder held;
    held.folder = UniqueFd(::open(folder.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.folder) return fail(errno);

    std::size_t i = 0;
    while (i < folder.size()) {
        const std::size_t end = std::min(folder.find('/', i), folder.size());
        std::string name(folder.substr(i, end - i));
        i = end + 1;
        if (name.empty() || name == ".") continue;

        const int dir = held.folder.get();
        bool made = false;
        // O_DIRECTORY with O_NOFOLLOW: a link, to a folder or not, is refused (ENOTDIR).
        UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | follow | O_CLOEXEC));
        if (!next && errno == ENOENT && missing == Missing::Make) {
            if (::mkdirat(dir, name.c_str(), kFolderMode) == 0) {
                made = true;
            } else if (errno != EEXIST) {  // EEXIST: another run made it first, and it is not ours
                return fail(errno);
            }
            // Opened again without following: a link swapped in for the new folder fails here (ELOOP).
            next = UniqueFd(::openat(dir, name.c_str(), (made ? O_RDONLY : O_PATH) | O_DIRECTORY | follow | O_CLOEXEC));
            if (!next) return fail(errno);
            // mkdir took the umask off; readers of every user need to get in.
            if (made && ::fchmod(next.get(), kFolderMode) != 0) return fail(errno);
        } else if (!next) {
            return fail(errno);
        }
        held.parent = std::move(held.folder);
        held.folder = std::move(next);
        held.name = std::move(name);
        held.made = made;
    }
    return held;
}

Result<Replaced, ReplaceError> replace_file(const std::string& path, const std::string& temporary,
                                            std::string_view content) {
    using Step = ReplaceError::Step;
    std::string name;
    if (const int error = make_unique_file(temporary, content, name)) {
        return fail(ReplaceError{Step::Write, error, std::move(name)});
    }
    if (::rename(name.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return fail(ReplaceError{Step::Rename, error, std::move(name)});
    }
    return Replaced{sync_folder_of(path)};
}

std::string folder_not_flushed_warning(std::string_view path, int errnum) {
    return lossy_utf8(path) + " is saved, but its folder couldn't be flushed to disk (" + os_error_text(errnum) +
           "): after a power loss it may be the old one again.";
}

Result<std::optional<std::string>, int> read_state_file(const std::string& path) {
    // Not blocking: a pipe put there is never waited on.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>();
        return fail(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
    auto content = read_to_end(fd.get());
    if (!content) return fail(content.error());
    return std::optional<std::string>(std::move(content).value());
}

Result<std::string, int> write_new_file(const std::string& prefix, std::string_view content) {
    std::string name;
    if (const int error = make_unique_file(prefix, content, name)) return fail(error);
    return name;
}

}  // namespace tuvrek
