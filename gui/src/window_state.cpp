/*
 * Releases the widgets and objects a window's state refers to once its last reference goes, and
 * answers whether a partition has a run in flight.
 */
#include "window_state.hpp"

#include <algorithm>

namespace brevane {

WindowState::~WindowState() {
    // A widget already finalized has nulled its field through the weak pointer, so only live
    // widgets are unregistered.
    if (clamp != nullptr) g_object_remove_weak_pointer(G_OBJECT(clamp), reinterpret_cast<gpointer*>(&clamp));
    if (toast_overlay != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(toast_overlay), reinterpret_cast<gpointer*>(&toast_overlay));
    }
    g_clear_object(&volume_monitor);
    g_clear_object(&window);
}

bool WindowState::is_running(std::string_view partition) const {
    // Matches the device path alone, whatever the action.
    return std::any_of(running.begin(), running.end(),
                       [&](const RunningAction& run) { return run.partition == partition; });
}

}  // namespace brevane
