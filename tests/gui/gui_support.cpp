/*
 * Runs the GUI tests' application and reads its widgets back as plain values. One registered
 * AdwApplication, made once per process, builds the main window on "activate"; open_main_window
 * triggers that and pumps the event loop until the window is mapped. Fixture writes the lsblk
 * JSON, automount config and an empty mount table into its folder and points the TUVREK_DISK_*
 * variables at them while it lives. Pages, toasts and rows are found through the window's
 * WindowState and walked in tree order. page_groups builds each row with row_view, whose suffixes
 * feed row_controls and suffix_summary.
 */
#include "gui_support.hpp"

#include <cstdlib>
#include <memory>

#include "window.hpp"

namespace brevane::test {
namespace {

void on_activate(GApplication* app, gpointer) { build_main_window(ADW_APPLICATION(app)); }

// Reads the shown text with markup stripped, and gives an empty string for a missing label, so a
// row without a subtitle reads as "".
std::string text_of(GtkWidget* label) { return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : ""; }

// The climb stops before root, so a button that is root itself, such as a toast's close button
// passed as root, doesn't count.
bool inside_button(GtkWidget* widget, GtkWidget* root) {
    for (GtkWidget* w = widget; w != nullptr && w != root; w = gtk_widget_get_parent(w)) {
        if (GTK_IS_BUTTON(w)) return true;
    }
    return false;
}

// The shown label below root, other than `other`, that shows a widget's text property (a row's
// title, a group's description); nullptr for an empty text. The property is the label's markup, or
// already its shown text (libadwaita 1.2's group description).
GtkWidget* label_showing(GtkWidget* root, const char* property, GtkWidget* other = nullptr) {
    // An empty title matches no label; otherwise any empty visible label in the row would be taken
    // for it.
    if (property == nullptr || *property == '\0') return nullptr;
    for (GtkWidget* w : descendants(root)) {
        if (w == other || !GTK_IS_LABEL(w) || !gtk_widget_get_visible(w)) continue;
        // Either form may match: the property may be markup that the label holds as its label, or
        // plain text that the label shows.
        if (g_strcmp0(gtk_label_get_label(GTK_LABEL(w)), property) == 0 ||
            g_strcmp0(gtk_label_get_text(GTK_LABEL(w)), property) == 0) {
            return w;
        }
    }
    return nullptr;
}

// The widgets a row holds before or after its title, as added: climbing from one of them up to just
// below the widget that also holds the title gives the box they stand in.
std::vector<GtkWidget*> row_box_of(GtkWidget* member, GtkWidget* title) {
    // Climbs while the parent still lacks the title. For a switch in a suffix box whose parent
    // also holds the title box, box ends as the suffix box and its children are returned.
    GtkWidget* box = member;
    for (GtkWidget* parent = gtk_widget_get_parent(box); parent != nullptr && !gtk_widget_is_ancestor(title, parent);
         parent = gtk_widget_get_parent(box)) {
        box = parent;
    }
    // If the member's own parent already holds the title, the member stands alone.
    return box != member ? children(box) : std::vector<GtkWidget*>{member};
}

}  // namespace

AdwApplication* application() {
    // Made once per process; every test shares this application and its registration.
    static AdwApplication* app = [] {
        // As g_application_run names the program after argv[0]; the file chooser records the
        // folders it opens under that name.
        g_set_prgname("brevane");
        // No assistive technology listens under the virtual display, whose session may have no
        // accessibility bus: the toolkit's test context keeps what a screen reader would be told, for
        // the tests to read. (A program that wants none at all sets that first.)
        g_setenv("GTK_A11Y", "test", FALSE);
        AdwApplication* created = adw_application_new("org.tuvrek.Brevane", G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(created, "activate", G_CALLBACK(on_activate), nullptr);
        GError* error = nullptr;
        // Without a registered application no window can open, so the run stops here.
        if (!g_application_register(G_APPLICATION(created), nullptr, &error)) {
            g_printerr("can't register the application: %s\n", error->message);
            std::abort();
        }
        return created;
    }();
    return app;
}

// Never blocks: when no event is pending it sleeps 2 ms instead of spinning. After the deadline
// the predicate is asked once more, so a state reached in the last iteration still counts.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// Runs the loop for the whole duration whatever happens, for tests that must let pending work
// settle.
void pump_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
}

std::vector<GtkWidget*> children(GtkWidget* widget) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        out.push_back(c);
    }
    return out;
}

// Pre-order, root first: row_view and toast_title_labels rely on this order to tell prefixes from
// suffixes and to find a toast's first label.
std::vector<GtkWidget*> descendants(GtkWidget* root) {
    std::vector<GtkWidget*> out;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        out.push_back(w);
        for (GtkWidget* c : children(w)) walk(c);
    };
    if (root != nullptr) walk(root);
    return out;
}

std::vector<GtkWidget*> descendants_of_type(GtkWidget* root, GType type) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* w : descendants(root)) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) out.push_back(w);
    }
    return out;
}

std::vector<std::string> css_classes(GtkWidget* widget) {
    std::vector<std::string> out;
    // The array is newly allocated and ends with a null entry; it is freed once it has been
    // copied.
    char** classes = gtk_widget_get_css_classes(widget);
    for (char** c = classes; *c != nullptr; ++c) out.emplace_back(*c);
    g_strfreev(classes);
    return out;
}

std::string tooltip(GtkWidget* widget) {
    const char* text = gtk_widget_get_tooltip_text(widget);
    return text != nullptr ? text : "";
}

// Each variable is overwritten, so the latest Fixture's folder wins.
Fixture::Fixture(const std::string& lsblk_fixture, const std::string& automount_toml) {
    set_lsblk(tuvrek::test::read_file(tuvrek::test::fixture_path(lsblk_fixture)));
    if (!automount_toml.empty()) set_automount(automount_toml);
    tuvrek::test::write_file(dir_ / "mountinfo", "");
    std::filesystem::create_directories(dir_ / "run");
    setenv("TUVREK_DISK_LSBLK_JSON", lsblk_path().c_str(), 1);
    setenv("TUVREK_DISK_AUTOMOUNT_CONF", automount_path().c_str(), 1);
    setenv("TUVREK_DISK_MOUNTINFO", (dir_ / "mountinfo").c_str(), 1);
    setenv("TUVREK_DISK_RUN_DIR", (dir_ / "run").c_str(), 1);
}

// Unsets rather than restores, so values set before the fixture are gone afterwards.
Fixture::~Fixture() {
    for (const char* name :
         {"TUVREK_DISK_LSBLK_JSON", "TUVREK_DISK_AUTOMOUNT_CONF", "TUVREK_DISK_MOUNTINFO", "TUVREK_DISK_RUN_DIR"}) {
        unsetenv(name);
    }
}

std::string Fixture::lsblk_path() const { return (dir_ / "lsblk.json").string(); }
std::string Fixture::automount_path() const { return (dir_ / "automount.toml").string(); }
void Fixture::set_lsblk(const std::string& content) { tuvrek::test::write_file(lsblk_path(), content); }
void Fixture::set_automount(const std::string& content) { tuvrek::test::write_file(automount_path(), content); }

GtkWindow* open_main_window() {
    AdwApplication* app = application();
    g_application_activate(G_APPLICATION(app));
    GtkWindow* window = nullptr;
    // The pump result is not checked: after the timeout the window may be null or unmapped.
    pump_until([&] {
        window = gtk_application_get_active_window(GTK_APPLICATION(app));
        return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
    });
    return window;
}

void close_main_window(GtkWindow* window) {
    if (window == nullptr) return;
    // The weak pointer lets the wait end once the state held by the window's handlers is freed.
    std::weak_ptr<WindowState> state = window_state(window);
    gtk_window_destroy(window);
    pump_until([&] { return state.expired(); });
}

GtkWidget* current_page(GtkWindow* window) {
    WindowStateRef state = window_state(window);
    // Null when the window has no state or no clamp yet.
    return state && state->clamp != nullptr ? adw_clamp_get_child(state->clamp) : nullptr;
}

std::vector<GtkWidget*> toast_title_labels(GtkWindow* window) {
    std::vector<GtkWidget*> out;
    WindowStateRef state = window_state(window);
    if (!state || state->toast_overlay == nullptr) return out;
    // Besides the page, the overlay holds one widget per toast; its title is the label outside its buttons.
    GtkWidget* page = adw_toast_overlay_get_child(state->toast_overlay);
    // A toast with no label outside its buttons yields nullptr, which toast_titles reads as "".
    for (GtkWidget* toast : children(GTK_WIDGET(state->toast_overlay))) {
        if (toast == page) continue;
        GtkWidget* title = nullptr;
        for (GtkWidget* w : descendants(toast)) {
            if (GTK_IS_LABEL(w) && !inside_button(w, toast)) {
                title = w;
                break;
            }
        }
        out.push_back(title);
    }
    return out;
}

std::vector<std::string> toast_titles(GtkWindow* window) {
    std::vector<std::string> out;
    for (GtkWidget* label : toast_title_labels(window)) out.push_back(text_of(label));
    return out;
}

RowView row_view(GtkWidget* row) {
    RowView view;
    view.row = row;
    GtkWidget* title = label_showing(row, adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)));
    // Excluding the title label keeps a subtitle equal to the title from matching the same label.
    GtkWidget* subtitle = label_showing(row, adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), title);
    view.title = text_of(title);
    view.subtitle = text_of(subtitle);
    view.title_label = title;
    view.subtitle_label = subtitle;
    // Without a title there is no point to split prefixes from suffixes, so icon and suffixes stay
    // empty.
    if (title == nullptr) return view;
    // In tree order the prefixes come before the title and the suffixes after it.
    bool after_title = false;
    for (GtkWidget* w : descendants(row)) {
        if (w == title || w == subtitle) {
            after_title = true;
            continue;
        }
        // Parts inside a button, such as its icon or label, are skipped; the button itself is
        // kept. This keeps a button's icon from being read as the row's prefix icon.
        if (!gtk_widget_get_visible(w) || (inside_button(w, row) && !GTK_IS_BUTTON(w))) continue;
        if (!after_title && GTK_IS_IMAGE(w) && view.icon.empty()) {
            const char* icon = gtk_image_get_icon_name(GTK_IMAGE(w));
            view.icon = icon != nullptr ? icon : "";
        } else if (after_title && (GTK_IS_LABEL(w) || GTK_IS_BUTTON(w) || GTK_IS_SWITCH(w))) {
            view.suffixes = row_box_of(w, title);
            break;
        }
    }
    return view;
}

std::vector<GroupView> page_groups(GtkWidget* page) {
    std::vector<GroupView> out;
    for (GtkWidget* group : descendants_of_type(page, ADW_TYPE_PREFERENCES_GROUP)) {
        GroupView view;
        view.group = group;
        GtkWidget* title = label_showing(group, adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(group)));
        view.title = text_of(title);
        view.description =
            text_of(label_showing(group, adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(group)), title));
        for (GtkWidget* row : descendants_of_type(group, ADW_TYPE_ACTION_ROW)) view.rows.push_back(row_view(row));
        out.push_back(std::move(view));
    }
    return out;
}

std::vector<GtkWidget*> row_controls(const RowView& row) {
    std::vector<GtkWidget*> out;
    // Visible boxes are flattened recursively; a hidden widget drops out together with everything
    // inside it.
    std::function<void(GtkWidget*)> add = [&](GtkWidget* w) {
        if (!gtk_widget_get_visible(w)) return;
        if (GTK_IS_BOX(w)) {
            for (GtkWidget* c : children(w)) add(c);
        } else {
            out.push_back(w);
        }
    };
    for (GtkWidget* w : row.suffixes) add(w);
    return out;
}

std::vector<std::string> suffix_summary(const RowView& row) {
    std::vector<std::string> out;
    for (GtkWidget* w : row_controls(row)) {
        if (GTK_IS_LABEL(w)) {
            out.push_back(gtk_label_get_text(GTK_LABEL(w)));
        } else if (GTK_IS_SWITCH(w)) {
            out.push_back(gtk_switch_get_active(GTK_SWITCH(w)) ? "switch:on" : "switch:off");
        } else if (GTK_IS_BUTTON(w)) {
            const char* label = gtk_button_get_label(GTK_BUTTON(w));
            // An icon-only button is named by its tooltip.
            out.push_back(label != nullptr ? label : tooltip(w));
        } else if (GTK_IS_SPINNER(w)) {
            out.push_back("spinner");
        } else {
            // Any other widget shows up by its type name, for example "GtkImage", so an unexpected
            // control is visible in a comparison.
            out.push_back(G_OBJECT_TYPE_NAME(w));
        }
    }
    return out;
}

bool is_announced_control(GtkWidget* widget) {
    // An unmapped control is never announced, and neither is one whose role was changed away from
    // button or switch.
    if (!(GTK_IS_BUTTON(widget) || GTK_IS_SWITCH(widget)) || !gtk_widget_get_mapped(widget)) return false;
    const GtkAccessibleRole role = gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(widget));
    return role == GTK_ACCESSIBLE_ROLE_BUTTON || role == GTK_ACCESSIBLE_ROLE_SWITCH;
}

std::optional<std::string> accessible_label(GtkWidget* widget) {
    auto* accessible = GTK_ACCESSIBLE(widget);
    if (!gtk_test_accessible_has_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL)) return std::nullopt;
    // The toolkit's test API compares with an expected value and gives the value itself when they
    // differ; nothing is called by a control character.
    g_autofree char* value = gtk_test_accessible_check_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL, "\x01");
    return value != nullptr ? std::string(value) : std::string("\x01");
}

bool accessible_busy(GtkWidget* widget) {
    auto* accessible = GTK_ACCESSIBLE(widget);
    if (!gtk_test_accessible_has_state(accessible, GTK_ACCESSIBLE_STATE_BUSY)) return false;
    // A null result means the busy state equals TRUE.
    g_autofree char* differs = gtk_test_accessible_check_state(accessible, GTK_ACCESSIBLE_STATE_BUSY, TRUE);
    return differs == nullptr;
}

std::vector<std::string> lines_starting_inside_a_word(GtkWidget* label) {
    std::vector<std::string> cut;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
    const char* text = pango_layout_get_text(layout);
    int n_attrs = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &n_attrs);
    for (GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
        const auto* line = static_cast<PangoLayoutLine*>(l->data);
        // The first line can't start inside a word.
        if (line->start_index == 0) continue;
        // The log attributes are indexed by character while start_index counts bytes. For "naïve
        // wrap", a line starting at byte 7 starts at character 6.
        const glong at = g_utf8_pointer_to_offset(text, text + line->start_index);
        // A line starting where there is no word boundary was broken mid-word; its text, length
        // bytes long, is reported.
        if (at < n_attrs && !attrs[at].is_word_boundary) cut.emplace_back(text + line->start_index, line->length);
    }
    return cut;
}

}  // namespace brevane::test
