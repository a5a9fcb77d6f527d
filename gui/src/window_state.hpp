#pragma once
// The window program's shared state: one per main window, reached by every handler.

#include <adwaita.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_data.hpp"

namespace brevane {

// What a row runs through tuvrek-disk: a mount (from the mount dialog), an unmount, or a change of
// its startup entry (the At startup switch and the dialog it opens).
enum class RowAction { Mount, Unmount, Startup };

// A run a row started whose reply has not been handled yet.
struct RunningAction {
    std::string partition;  // the partition's device path
    RowAction action = RowAction::Mount;
    bool operator==(const RunningAction&) const = default;
};

// Created once per main window; handlers hold it by shared (strong) or weak reference.
struct WindowState {
    AdwApplicationWindow* window = nullptr;  // held reference, given up when the window goes
    // Borrowed from the window's tree; cleared when the tree goes, so late callbacks find them null.
    AdwToastOverlay* toast_overlay = nullptr;
    AdwClamp* clamp = nullptr;
    GVolumeMonitor* volume_monitor = nullptr;  // held reference
    std::optional<PageData> page_fingerprint;  // none until the first page
    // One entry per run in flight; every page built meanwhile shows their rows as running.
    std::vector<RunningAction> running;
    // The window is too narrow for a row's controls beside its title: they stack up.
    bool narrow = false;
    ~WindowState();

    // Whether any run of this partition is in flight.
    bool is_running(std::string_view partition) const;
};
using WindowStateRef = std::shared_ptr<WindowState>;

}  // namespace brevane
