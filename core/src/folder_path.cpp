#include "tuvrek/folder_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tuvrek/guards.hpp"
#include "tuvrek/text.hpp"
#include "tuvrek/unique_fd.hpp"

namespace tuvrek {
namespace {

using Refusal = FolderRefusal::Kind;

constexpr int kMaxLinks = 40;            // the kernel's ELOOP
constexpr std::size_t kMaxName = 255;    // NAME_MAX
constexpr std::size_t kMaxPath = 4095;   // PATH_MAX, less the NUL that ends it

// The components of a path but the empty ones. A trailing "/" counts as a last ".": the kernel then
// wants a folder there, as it does for "x/.".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        if (end > i) out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    if (!out.empty() && path.ends_with('/')) out.push_back(".");
    return out;
}

void append(std::string& path, std::string_view name) {
    if (path != "/") path += '/';
    path += name;
}

void drop_last(std::string& path) {
    const std::size_t slash = path.rfind('/');
    path.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

// A link's target, or nothing when it can't be read. Linux keeps targets below PATH_MAX bytes.
std::optional<std::string> link_target(int link_fd) {
    std::array<char, PATH_MAX + 1> buffer{};
    const ssize_t length = ::readlinkat(link_fd, "", buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

UniqueFd open_root() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// What one step of the walk comes to, when it refuses nothing.
enum class Next { Walk, KeepRestAsTyped };

// The kernel's walk of an absolute path, one component at a time: enter a component, go up, follow a
// link. The path walked so far holds only real folders, so going up is taking its last component away.
class FolderWalk {
public:
    explicit FolderWalk(std::string_view typed) : parts_(components(typed)) {
        for (std::size_t i = parts_.size(); i-- > 0;) steps_.push_back(Step{std::string(parts_[i]), i, false});
    }

    Result<std::string, FolderRefusal> run() {
        while (!steps_.empty()) {
            Step step = std::move(steps_.back());
            steps_.pop_back();
            if (step.typed != current_) {
                current_ = step.typed;
                before_current_ = path_;
            }
            auto next = take(step);
            if (!next) return fail(next.error());
            if (*next == Next::KeepRestAsTyped) {
                // As typed, but for "." and repeated or trailing "/": a root run resolves it again, and
                // a folder that is its own mount (one whose program has died) is still found in the table.
                path_ = before_current_;
                for (std::size_t i = current_; i < parts_.size(); ++i)
                    if (parts_[i] != ".") append(path_, parts_[i]);
                break;
            }
        }
        if (path_.size() > kMaxPath) return refuse(Refusal::PathTooLong);
        if (!is_valid_utf8(path_)) return refuse(Refusal::NotUtf8);
        return path_;
    }

private:
    // A component still to walk, and the typed component it comes from (itself, or a link it led to).
    struct Step {
        std::string name;
        std::size_t typed;
        bool in_link;  // part of a link's target, which must lead somewhere
    };

    static Failure<FolderRefusal> refuse(Refusal kind) { return fail(FolderRefusal{kind}); }

    Result<Next, FolderRefusal> take(const Step& step) {
        // A C call would see the path cut at the NUL: nothing past it is looked up.
        if (holds_nul(step.name)) return Next::KeepRestAsTyped;
        if (step.name.size() > kMaxName) return refuse(Refusal::NameTooLong);
        if (below_a_non_folder_) return refuse(Refusal::BelowANonFolder);
        if (step.name == ".") return Next::Walk;
        if (step.name == "..") return go_up();
        if (missing_ > 0) return past_what_exists(step);
        return enter(step);
    }

    Result<Next, FolderRefusal> go_up() {
        if (path_ == "/") return Next::Walk;  // "/.." is "/"
        drop_last(path_);
        if (missing_ > 0) {
            --missing_;
            return Next::Walk;
        }
        dir_ = UniqueFd(::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return dir_ ? Next::Walk : Next::KeepRestAsTyped;
    }

    // Not there yet: mkdir -p would make it, unless a link was to lead there.
    Result<Next, FolderRefusal> past_what_exists(const Step& step) {
        if (step.in_link) return refuse(Refusal::DanglingLink);
        append(path_, step.name);
        ++missing_;
        return Next::Walk;
    }

    Result<Next, FolderRefusal> enter(const Step& step) {
        UniqueFd entry(::openat(dir_.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry && errno == ENOENT) return past_what_exists(step);
        struct stat info {};
        // Not to be examined by this caller (EACCES, an unreachable mount): root decides when it walks.
        if (!entry || ::fstat(entry.get(), &info) != 0) return Next::KeepRestAsTyped;
        if (S_ISLNK(info.st_mode)) return follow(step, entry);
        append(path_, step.name);
        if (S_ISDIR(info.st_mode)) {
            dir_ = std::move(entry);
        } else {
            below_a_non_folder_ = true;  // the folder itself may be a file: check_mount_folder says so
        }
        return Next::Walk;
    }

    Result<Next, FolderRefusal> follow(const Step& step, const UniqueFd& link) {
        if (++links_ > kMaxLinks) return refuse(Refusal::LinkLoop);
        const std::optional<std::string> target = link_target(link.get());
        if (!target) return Next::KeepRestAsTyped;
        if (target->empty()) return refuse(Refusal::DanglingLink);
        if (target->front() == '/') {
            path_.assign(1, '/');  // not = "/", which g++ 12 wrongly warns may overlap
            dir_ = open_root();
        }
        const std::vector<std::string_view> parts = components(*target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            steps_.push_back(Step{std::string(*it), step.typed, true});
        return Next::Walk;
    }

    std::vector<std::string_view> parts_;
    std::vector<Step> steps_;       // the back is the next to walk
    std::string path_ = "/";        // the real folders walked, then the components past what exists
    UniqueFd dir_ = open_root();    // the last real folder walked
    std::size_t missing_ = 0;       // components at the end of path_ that don't exist yet
    bool below_a_non_folder_ = false;
    int links_ = 0;
    std::size_t current_ = 0;       // the typed component being walked, and path_ before it
    std::string before_current_ = "/";
};

std::string joined(std::string_view root, std::string_view name) {
    if (root == "/") return std::string(name);
    std::string out(strip_trailing_slashes(root));
    if (name != "/") out += name;
    return out.empty() ? std::string("/") : out;
}

}  // namespace

PlanError FolderRefusal::plan_error() const {
    std::string message;
    switch (kind) {
        case Kind::DanglingLink:
        case Kind::BelowANonFolder:
        case Kind::LinkLoop: break;  // something on the way exists and isn't a folder: the usual message
        case Kind::NameTooLong:
            message = "A name in the mount folder's path is longer than the 255 bytes a folder name can have.";
            break;
        case Kind::PathTooLong:
            message = "The mount folder's path is longer than the 4095 bytes a path can have.";
            break;
        case Kind::NotUtf8:
            message =
                "The mount folder's name isn't valid UTF-8, so it can't be shown or recorded as it is. Pick a "
                "folder whose name is.";
            break;
    }
    return PlanError{PlanError::Kind::FolderNotAFolder, std::move(message), {}};
}

Result<std::string, FolderRefusal> canonical_folder(std::string_view folder) {
    if (folder.empty() || folder.front() != '/') return std::string(folder);
    return FolderWalk(folder).run();
}

std::string lexical_folder(std::string_view folder) {
    const bool absolute = folder.starts_with('/');
    std::vector<std::string_view> kept;
    for (std::string_view part : components(folder)) {
        if (part == ".") continue;
        if (part != "..") {
            kept.push_back(part);
        } else if (!kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (!absolute) {
            kept.push_back(part);  // above a relative start: nothing to take it against
        }
    }
    if (kept.empty()) return absolute ? "/" : folder.empty() ? "" : ".";
    std::string out;
    for (std::string_view name : kept) {
        if (absolute || !out.empty()) out += '/';
        out += name;
    }
    return out;
}

bool same_stored_folder(std::string_view a, std::string_view b) {
    return a == b || lexical_folder(a) == lexical_folder(b);
}

bool is_system_folder(std::string_view canonical, std::string_view root) {
    if (canonical.empty() || canonical.front() != '/') return false;
    // Each as named and as it resolves now.
    auto matches = [&](std::string_view name, bool or_below) {
        const std::string named = joined(root, name);
        auto resolved = canonical_folder(named);
        for (const std::string* form : {&named, resolved ? &*resolved : &named}) {
            if (canonical == *form) return true;
            // Virtual filesystems all the way down.
            if (or_below && canonical.starts_with(*form) && canonical[form->size()] == '/') return true;
        }
        return false;
    };
    for (std::string_view name : SYSTEM_FOLDERS) {
        if (name.starts_with('/') && matches(name, false)) return true;
    }
    // /run only holds the machine's own mounts at its top.
    if (matches("/run", false)) return true;
    for (std::string_view kernel : {"/proc", "/sys", "/dev"}) {
        if (matches(kernel, true)) return true;
    }
    return false;
}

}  // namespace tuvrek
