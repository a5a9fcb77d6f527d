#include "reply.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tuvrek/text.hpp"

namespace tuvrek {

namespace {

// A line for a person: control characters shown as escape_controls shows them, but the line feeds
// between its lines, so a label, a mount point or a child's words can't drive the terminal (or end the
// line early for a reader of C strings, as a NUL would). A JSON reply escapes its own.
std::string shown_text(std::string_view text) { return escape_controls_by_line(text); }

// Every reply, message, warning and echo goes through here. Written at once: a child started next
// writes to the same stream and must come after this line. A failed write (a closed pipe) is dropped;
// the run goes on to its own exit status.
void write_line(std::FILE* to, std::string_view line) {
    std::string text(line);
    text += '\n';
    // Written whole with write(2): a signal that comes meanwhile (the handlers don't restart calls)
    // must not cut the reply.
    std::fflush(to);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t put = ::write(::fileno(to), rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
}

// Invalid UTF-8 is replaced rather than thrown on: a reply is always written.
std::string compact(const nlohmann::json& reply) {
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void merge_object(nlohmann::json& reply, const nlohmann::json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [key, value] : extra.items()) reply[key] = value;
}

}  // namespace

void print_success(bool json, std::string_view message, const nlohmann::json& extra) {
    if (!json) {
        if (!message.empty()) write_line(stdout, shown_text(message));
        return;
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = true;
    reply["message"] = std::string(message);
    merge_object(reply, extra);
    write_line(stdout, compact(reply));
}

std::uint8_t print_error(bool json, CliError error) {
    if (!json) {
        write_line(stderr, "\x1b[31mError:\x1b[0m " + shown_text(error.message));
        return error.exit;
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = false;
    reply["error"] = std::move(error.code);
    reply["message"] = std::move(error.message);
    merge_object(reply, error.details);
    write_line(stdout, compact(reply));
    return error.exit;
}

void print_line(bool to_stderr, std::string_view line) { write_line(to_stderr ? stderr : stdout, shown_text(line)); }

void print_warning(std::string_view text) { write_line(stderr, "\x1b[33mWarning:\x1b[0m " + shown_text(text)); }

}  // namespace tuvrek
