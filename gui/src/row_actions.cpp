// What the controls of a partition row do: open the mount dialog, or run one command through pkexec.
#include "row_actions.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mount_dialog.hpp"
#include "owned.hpp"
#include "page.hpp"
#include "privileged.hpp"
#include "window.hpp"

namespace brevane {
namespace {

// Each handler's data belongs to its signal connection and goes when the row's page is replaced.
struct SwitchData {
    WindowStateRef state;
    tuvrek::Partition partition;
    std::optional<std::string> entry_target;
};

struct PartitionData {
    WindowStateRef state;
    tuvrek::Partition partition;
};

struct FolderData {
    WindowStateRef state;
    std::string partition;  // its device path
    std::string mount_point;
};

// Remembered until its reply has been handled: every page built meanwhile shows the row as running,
// and no control of the row starts anything again.
void begin_run(const WindowStateRef& state, const RunningAction& run) {
    state->running.push_back(run);
    show_partition_running(state, run.partition);
}

// Shows the run's result once the run is forgotten, so that the page rebuilt then shows the row as
// the data has it; its reference to the window state goes once it has been used.
ResultCallback report_callback(const WindowStateRef& state, RunningAction run) {
    auto held = std::make_shared<WindowStateRef>(state);
    return std::make_shared<std::function<void(const CliResult&)>>(
        [held, run = std::move(run)](const CliResult& result) {
            WindowStateRef state = std::move(*held);
            if (!state) return;
            auto found = std::find(state->running.begin(), state->running.end(), run);
            if (found != state->running.end()) state->running.erase(found);
            show_cli_result(state, result);
        });
}

void run_row_action(const WindowStateRef& state, RunningAction run, std::vector<std::string> args) {
    begin_run(state, run);
    run_cli_privileged(std::move(args), report_callback(state, std::move(run)));
}

// The dialog's run is remembered from its start and reported through report_callback; a dismissal
// rebuilds the page, forced, so a switch the user flipped shows the stored truth again.
void open_dialog(const WindowStateRef& state, const tuvrek::Partition& partition, DialogMode mode) {
    RunningAction run{partition.path, mode == DialogMode::Mount ? RowAction::Mount : RowAction::Startup};
    auto on_started = std::make_shared<std::function<void()>>([state, run] { begin_run(state, run); });
    show_mount_dialog(GTK_WINDOW(state->window), partition, mode, report_callback(state, run),
                      refresh_callback(state), std::move(on_started));
}

// TRUE on every path: the switch's state is never committed here; the rebuild that follows shows it.
gboolean on_startup_switch_toggled(GtkSwitch*, gboolean active, gpointer data) {
    const auto& owned = *static_cast<SwitchData*>(data);
    // While the row's run is in flight the switch neither opens the dialog again nor starts a run.
    if (owned.state->is_running(owned.partition.path)) return TRUE;
    if (active) {
        open_dialog(owned.state, owned.partition, DialogMode::Startup);
    } else if (owned.entry_target) {
        run_row_action(owned.state, {owned.partition.path, RowAction::Startup},
                       {"automount", "remove", *owned.entry_target});
    }
    return TRUE;
}

void on_mount_clicked(GtkButton*, gpointer data) {
    const auto& owned = *static_cast<PartitionData*>(data);
    if (owned.state->is_running(owned.partition.path)) return;
    open_dialog(owned.state, owned.partition, DialogMode::Mount);
}

void open_in_files(GtkButton*, gpointer data) {
    const auto& owned = *static_cast<FolderData*>(data);
    // A file manager looking into the folder would only keep a running unmount from ending well.
    if (owned.state->is_running(owned.partition)) return;
    g_autofree char* uri = g_filename_to_uri(owned.mount_point.c_str(), nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri != nullptr ? uri : "", nullptr, &error)) {
        show_toast(owned.state, error != nullptr ? error->message : "");
    }
}

void on_unmount_clicked(GtkButton* button, gpointer data) {
    const auto& owned = *static_cast<FolderData*>(data);
    if (owned.state->is_running(owned.partition)) return;
    // No second click while the child runs; the rebuild after it brings a fresh button.
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    run_row_action(owned.state, {owned.partition, RowAction::Unmount}, {"unmount", owned.mount_point});
}

}  // namespace

void connect_startup_switch(GtkSwitch* sw, const WindowStateRef& state, const tuvrek::Partition& partition,
                            std::optional<std::string> entry_target) {
    connect_owned(sw, "state-set", G_CALLBACK(on_startup_switch_toggled),
                  SwitchData{state, partition, std::move(entry_target)});
}

void connect_mount_button(GtkButton* button, const WindowStateRef& state, const tuvrek::Partition& partition) {
    connect_owned(button, "clicked", G_CALLBACK(on_mount_clicked), PartitionData{state, partition});
}

void connect_open_in_files(GtkButton* button, const WindowStateRef& state, const tuvrek::Partition& partition) {
    connect_owned(button, "clicked", G_CALLBACK(open_in_files),
                  FolderData{state, partition.path, partition.mountpoints.front()});
}

void connect_unmount_button(GtkButton* button, const WindowStateRef& state, const tuvrek::Partition& partition) {
    connect_owned(button, "clicked", G_CALLBACK(on_unmount_clicked),
                  FolderData{state, partition.path, partition.mountpoints.front()});
}

}  // namespace brevane
