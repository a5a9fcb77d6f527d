// tuvrek-disk: parse, apply the privilege rule, dispatch, print, exit.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "automount.hpp"
#include "change_lock.hpp"
#include "cli.hpp"
#include "interruption.hpp"
#include "list.hpp"
#include "mount.hpp"
#include "privilege.hpp"
#include "reply.hpp"
#include "unmount.hpp"

namespace tuvrek {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// When a subcommand takes the lock. Readers and dry runs change nothing and never wait for it.
enum class Locking {
    None,
    // Before the handler: it reads, decides and changes under the lock.
    First,
    // By the handler, once its questions are answered: no other run waits for a person.
    AfterQuestions,
};

// All that main needs of one subcommand.
struct Row {
    bool needs_root;  // else it runs with any rights
    Locking locking;
    std::function<Result<void, CliError>()> run;
};

// The handlers run after row_of has returned: they reach the command line and the lock by reference.
Row row_of(const Cli& cli, ChangeLock& lock) {
    auto automount_row = [&](const AutomountCommand& a) {
        return std::visit(
            Overloaded{
                [&](const automount_command::Add& c) {
                    // A dry run still needs root, as the real one does.
                    return Row{true, c.args.dry_run ? Locking::None : Locking::AfterQuestions,
                               [&] { return run_automount_add(cli.json, c.args, lock); }};
                },
                [&](const automount_command::Remove& c) {
                    return Row{true, Locking::First, [&] { return run_automount_remove(cli.json, c.target); }};
                },
                [&](const automount_command::List&) {
                    return Row{false, Locking::None, [&] { return run_automount_list(cli.json); }};
                },
                [&](const automount_command::Run&) {
                    return Row{true, Locking::First, [&] { return run_automount_run(cli.json); }};
                },
            },
            a);
    };
    return std::visit(
        Overloaded{
            [&](const command::List& c) {
                return Row{false, Locking::None, [&] { return run_list(cli.json, c.all); }};
            },
            [&](const command::Plan& c) {
                return Row{false, Locking::None, [&] { return run_plan(cli.json, c.args); }};
            },
            [&](const command::Mount& c) {
                return Row{!c.args.dry_run, c.args.dry_run ? Locking::None : Locking::AfterQuestions,
                           [&] { return run_mount(cli.json, c.args, lock); }};
            },
            [&](const command::Unmount& c) {
                return Row{true, Locking::First, [&] { return run_unmount(cli.json, c.target, c.lazy); }};
            },
            automount_row,
        },
        cli.command);
}

// A standard stream the caller closed would otherwise be taken by the next file opened (a state file,
// a pipe to a child), and the reply written into it.
void keep_standard_streams_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace
}  // namespace tuvrek

int main(int argc, char** argv) {
    // A reader that goes away (tuvrek-disk list | head -1) makes writes fail instead of killing the run.
    signal(SIGPIPE, SIG_IGN);
    tuvrek::keep_standard_streams_open();

    std::vector<std::string> received(argv, argv + argc);
    auto parsed = tuvrek::parse_command_line(tuvrek::expand_rw_shorthand(received));
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const tuvrek::Cli& cli = std::get<tuvrek::Cli>(parsed);

    // Held to the end of main once taken: the reply, a failure's too, is printed under it.
    tuvrek::ChangeLock lock;
    const tuvrek::Row row = tuvrek::row_of(cli, lock);
    // The effective user is asked last, only when the flags don't already allow the run.
    if (row.needs_root && !cli.elevated && geteuid() != 0) return tuvrek::rerun_with_sudo(cli.json, received);

    if (row.locking != tuvrek::Locking::None) tuvrek::catch_interruptions();
    if (row.locking == tuvrek::Locking::First) {
        if (auto taken = lock.take(); !taken) return tuvrek::print_error(cli.json, std::move(taken).error());
    }

    tuvrek::Result<void, tuvrek::CliError> result = row.run();
    if (!result) return tuvrek::print_error(cli.json, std::move(result).error());
    return 0;
}
