// The main window and its drive page, built for real under a virtual display from fixture drives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compat_inspection.hpp"
#include "page.hpp"
#include "window.hpp"
#include "gui_support.hpp"

namespace {

using namespace brevane::test;
using testing::ElementsAre;
using testing::IsEmpty;

// Default startup file for the tests: one mount entry that targets /mnt/win with uid and gid 1000.
// The drive test expects Win's switch to be on and its tooltip to name /mnt/win, so the window has
// to match this UUID whatever its letter case.
constexpr const char* kStartupOnWin =
    "[[mount]]\n"
    "uuid = \"abcd1234ef567890\"\n"  // the partition's UUID in other letter case
    "target = \"/mnt/win\"\n"
    "uid = 1000\n"
    "gid = 1000\n";

// Builds the real main window for each test. Every test calls open first. TearDown drops the
// test's state reference before it closes the window, so closing can free the state.
class WindowTest : public testing::Test {
protected:
    // The fixture exists before the window opens, so the first page build already reads its drive
    // listing and startup file. An ASSERT here returns only from this helper, and the calling test
    // goes on after it.
    void open(const std::string& lsblk, const std::string& automount = kStartupOnWin) {
        // Kept for the whole test so that later steps can rewrite the listing and the startup file
        // through set_lsblk and set_automount.
        fixture = std::make_unique<Fixture>(lsblk, automount);
        window = open_main_window();
        ASSERT_NE(window, nullptr);
        // A shared reference to the window's state. Tests pass it to refresh_drive_list, and the
        // closing test watches it through a weak_ptr.
        state = brevane::window_state(window);
        ASSERT_NE(state, nullptr);
    }
    // In the closing test the window is already set to null by then, so close_main_window receives
    // nullptr here.
    void TearDown() override {
        state.reset();
        close_main_window(window);
    }

    // Finds the Refresh button by its tooltip text, the only handle the test has on it. The first
    // match wins, and it returns null when no button has that tooltip.
    GtkWidget* refresh_button() {
        for (GtkWidget* w : descendants_of_type(GTK_WIDGET(window), GTK_TYPE_BUTTON)) {
            if (tooltip(w) == "Refresh") return w;
        }
        return nullptr;
    }

    // Owns the temporary listing and startup file. dir and lsblk_path give their paths, and the
    // setters rewrite them between refreshes.
    std::unique_ptr<Fixture> fixture;
    // The main window under test; TearDown closes it.
    GtkWindow* window = nullptr;
    // One owner of the window's state. After this reference and the window are gone, a weak_ptr to
    // it must expire.
    brevane::WindowStateRef state;
};

// Checks the fixed structure. The window is an application window sized 780x620 by default. Its
// content is a toolbar view with one header bar and the toast overlay, which holds a scrolled
// window, then the clamp, then a vertical page box.
TEST_F(WindowTest, HasTheFixedWidgetTree) {
    open("lsblk-gui-drives.json");
    EXPECT_STREQ(gtk_window_get_title(window), "Brevane");
    EXPECT_STREQ(gtk_window_get_icon_name(window), "org.tuvrek.Brevane");
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 780);
    EXPECT_EQ(height, 620);
    EXPECT_TRUE(ADW_IS_APPLICATION_WINDOW(window));

    // toolbar view: the header bar on top, the toast overlay as content
    GtkWidget* toolbar = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
    // Must be the very object that the state keeps as toast_overlay.
    GtkWidget* overlay = toolbar_view_get_content(toolbar);
    ASSERT_TRUE(ADW_IS_TOAST_OVERLAY(overlay));
    EXPECT_EQ(overlay, GTK_WIDGET(state->toast_overlay));
    auto headers = descendants_of_type(toolbar, ADW_TYPE_HEADER_BAR);
    ASSERT_EQ(headers.size(), 1u);

    GtkWidget* refresh = refresh_button();
    ASSERT_NE(refresh, nullptr);
    // Widths and positions exist only after layout, so the main loop runs until the header bar has
    // a nonzero width. The ASSERT fails if pump_until gives up.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_width(headers[0]) > 0; }));
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(refresh)), "view-refresh-symbolic");
    EXPECT_TRUE(gtk_widget_is_ancestor(refresh, headers[0]));
    // packed at the start: left of the title
    graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
    graphene_point_t at;
    // Maps the button's top-left corner into header-bar coordinates. If the header is 780 wide, x
    // must be below 390 for the button to count as packed at the start.
    ASSERT_TRUE(gtk_widget_compute_point(refresh, headers[0], &origin, &at));
    EXPECT_LT(at.x, gtk_widget_get_width(headers[0]) / 2);

    GtkWidget* scrolled = adw_toast_overlay_get_child(ADW_TOAST_OVERLAY(overlay));
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scrolled));
    GtkPolicyType h, v;
    // Rows never scroll sideways; the page scrolls vertically only when it is taller than the
    // window.
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scrolled), &h, &v);
    EXPECT_EQ(h, GTK_POLICY_NEVER);
    EXPECT_EQ(v, GTK_POLICY_AUTOMATIC);
    EXPECT_TRUE(gtk_widget_get_vexpand(scrolled));

    // The clamp is looked up through the state and has to sit inside the scrolled window.
    GtkWidget* clamp = GTK_WIDGET(state->clamp);
    EXPECT_TRUE(gtk_widget_is_ancestor(clamp, scrolled));
    EXPECT_EQ(adw_clamp_get_maximum_size(ADW_CLAMP(clamp)), 820);
    EXPECT_EQ(gtk_widget_get_margin_top(clamp), 12);
    EXPECT_EQ(gtk_widget_get_margin_bottom(clamp), 24);
    EXPECT_EQ(gtk_widget_get_margin_start(clamp), 12);
    EXPECT_EQ(gtk_widget_get_margin_end(clamp), 12);

    // The box the window shows now. Later tests compare these pointers to tell whether a refresh
    // built a new page.
    GtkWidget* page = current_page(window);
    ASSERT_TRUE(GTK_IS_BOX(page));
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(page)), GTK_ORIENTATION_VERTICAL);
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(page)), 24);
}

// Group order and titles follow the fixture drives. The descriptions join path, decimal size and
// "removable" with middle dots, for example "/dev/sda · 500.1 GB".
TEST_F(WindowTest, ShowsDrivesAndPartitionsAsTheDataSays) {
    open("lsblk-gui-drives.json");
    auto groups = page_groups(current_page(window));
    // sdc holds only hidden partitions (EFI by type in any case, EFI by label, swap, no filesystem).
    ASSERT_EQ(groups.size(), 3u);

    EXPECT_EQ(groups[0].title, "ATA Example SSD");
    EXPECT_EQ(groups[0].description, "/dev/sda \u00b7 500.1 GB");
    EXPECT_EQ(groups[1].title, "Example SSD");
    EXPECT_EQ(groups[1].description, "/dev/sdb \u00b7 31.0 GB \u00b7 removable");
    EXPECT_EQ(groups[2].title, "Plain Disk");
    EXPECT_EQ(groups[2].description, "/dev/sdd \u00b7 1.0 KB");

    // Each row's title, subtitle and icon, plus its controls as suffix_summary flattens them, with
    // a switch shown as switch:on or switch:off.
    struct Expected {
        std::string title;
        std::string subtitle;
        std::string icon;
        std::vector<std::string> suffixes;
    };
    const std::string disk = "drive-harddisk-symbolic";
    const std::string removable = "drive-removable-media-symbolic";
    // The table shows these rules. A partition mounted at / or /home is "System" and has no
    // controls. An encrypted one shows only "Encrypted". An unmounted one gets "Mount", and a
    // mounted one gets Open in Files and Unmount. A partition without a label is titled by its
    // device name, for example sdb2. The iso9660 row has no suffixes at all.
    const std::vector<std::vector<Expected>> expected = {
        {
            {"root", "ext4 \u00b7 100.0 GB \u00b7 /dev/sda2 \u00b7 mounted at /", disk, {"Linux", "System"}},
            {"Win & <Data>", "NTFS \u00b7 250.0 GB \u00b7 /dev/sda3 \u00b7 mounted at /mnt/a, /mnt/b", disk,
             {"Windows", "At startup", "switch:on", "Open in Files", "Unmount"}},
            {"vault", "LUKS \u00b7 1.0 KB \u00b7 /dev/sda5", disk, {"Linux", "Encrypted"}},
        },
        {
            {"STICK", "exFAT \u00b7 1.5 KB \u00b7 /dev/sdb1", removable,
             {"Shared", "At startup", "switch:off", "Mount"}},
            {"sdb2", "BitLocker \u00b7 999 B \u00b7 /dev/sdb2", disk, {"Windows", "Encrypted"}},
            {"CDROM", "iso9660 \u00b7 700.0 MB \u00b7 /dev/sdb3", disk, {}},
            {"Backup", "NTFS \u00b7 2.0 GB \u00b7 /dev/sdb4", disk, {"Windows", "Mount"}},
            {"Users", "NTFS \u00b7 3.0 GB \u00b7 /dev/sdb5 \u00b7 mounted at /home", disk, {"Windows", "System"}},
            {"sdb6", "APFS \u00b7 4.0 GB \u00b7 /dev/sdb6 \u00b7 mounted at /mnt/mac", disk,
             {"macOS", "At startup", "switch:off", "Open in Files", "Unmount"}},
        },
        {
            // the EFI partition label only hides in its exact letter case
            {"efi system partition", "FAT \u00b7 1.0 KB \u00b7 /dev/sdd1", removable,
             {"Shared", "At startup", "switch:off", "Mount"}},
        },
    };
    // The row-count ASSERT stops the loop before it indexes past the end. SCOPED_TRACE names the
    // row in any failure.
    for (std::size_t g = 0; g < expected.size(); ++g) {
        ASSERT_EQ(groups[g].rows.size(), expected[g].size()) << groups[g].title;
        for (std::size_t r = 0; r < expected[g].size(); ++r) {
            const RowView& row = groups[g].rows[r];
            const Expected& want = expected[g][r];
            SCOPED_TRACE(want.title);
            EXPECT_EQ(row.title, want.title);
            EXPECT_EQ(row.subtitle, want.subtitle);
            EXPECT_EQ(row.icon, want.icon);
            EXPECT_EQ(suffix_summary(row), want.suffixes);
        }
    }

    // Titles are markup, so data texts go in escaped and show literally.
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(groups[0].rows[1].row)),
                 "Win &amp; &lt;Data&gt;");
}

// Checks how the controls of four rows look: Win & <Data>, STICK, vault and root.
TEST_F(WindowTest, SuffixWidgetsCarryTheirLooks) {
    open("lsblk-gui-drives.json");
    auto groups = page_groups(current_page(window));
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups[0].rows.size(), 3u);
    ASSERT_EQ(groups[1].rows.size(), 6u);

    // For Win the controls come in this order: kind label, "At startup" label, switch, Open in
    // Files, Unmount. The indices below rely on it.
    const auto win = row_controls(groups[0].rows[1]);
    ASSERT_EQ(win.size(), 5u);
    EXPECT_THAT(css_classes(win[0]), testing::IsSupersetOf({"caption", "dim-label"}));
    // "At startup" and the switch share a line of their own, the label first.
    GtkWidget* box = gtk_widget_get_parent(win[2]);
    ASSERT_TRUE(GTK_IS_BOX(box));
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_HORIZONTAL);
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 6);
    EXPECT_THAT(children(box), ElementsAre(win[1], win[2]));
    EXPECT_THAT(css_classes(win[1]), testing::Contains("caption"));
    // The startup label is a caption but not dimmed, unlike the kind label at index 0.
    EXPECT_THAT(css_classes(win[1]), testing::Not(testing::Contains("dim-label")));
    ASSERT_TRUE(GTK_IS_SWITCH(win[2]));
    EXPECT_EQ(gtk_widget_get_valign(win[2]), GTK_ALIGN_CENTER);
    // An on switch names its target from the startup file. STICK's off switch reads only "Mount at
    // startup".
    EXPECT_EQ(tooltip(win[2]), "Mounted at /mnt/win at startup");

    // Index 3 opens the partition in Files and index 4 unmounts it. Both are flat icon buttons
    // centred vertically.
    const std::pair<int, const char*> buttons[] = {{3, "folder-open-symbolic"}, {4, "media-eject-symbolic"}};
    for (const auto& [index, icon] : buttons) {
        GtkWidget* button = win[index];
        ASSERT_TRUE(GTK_IS_BUTTON(button));
        EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(button)), icon);
        EXPECT_EQ(gtk_widget_get_valign(button), GTK_ALIGN_CENTER);
        EXPECT_THAT(css_classes(button), testing::Contains("flat"));
    }

    const auto stick = row_controls(groups[1].rows[0]);
    ASSERT_EQ(stick.size(), 4u);
    EXPECT_EQ(tooltip(stick[2]), "Mount at startup");
    GtkWidget* mount = stick[3];
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(mount)), "Mount");
    EXPECT_EQ(gtk_widget_get_valign(mount), GTK_ALIGN_CENTER);

    // On encrypted and system rows the second control is a dimmed caption label. The vault's label
    // carries a tooltip saying why it can't be mounted here.
    const auto vault = row_controls(groups[0].rows[2]);
    ASSERT_EQ(vault.size(), 2u);
    EXPECT_EQ(tooltip(vault[1]), "Unlock it first; unlocking isn't supported here yet");
    EXPECT_THAT(css_classes(vault[1]), testing::IsSupersetOf({"caption", "dim-label"}));
    const auto root = row_controls(groups[0].rows[0]);
    ASSERT_EQ(root.size(), 2u);
    EXPECT_THAT(css_classes(root[1]), testing::IsSupersetOf({"caption", "dim-label"}));
}

// The group's description is markup too: a device path with markup characters shows as written.
TEST_F(WindowTest, DriveDescriptionShowsMarkupCharactersLiterally) {
    // Renames /dev/sdd in the listing to a path with &, < and >, then forces a rebuild. The
    // description must read back the raw characters, so the window escapes them before they are
    // parsed as markup.
    open("lsblk-gui-drives.json");
    std::string listing = tuvrek::test::read_file(fixture->lsblk_path());
    const std::string path = "\"path\":\"/dev/sdd\"";
    ASSERT_NE(listing.find(path), std::string::npos);
    // The ASSERT above ensures that find does not return npos here.
    listing.replace(listing.find(path), path.size(), "\"path\":\"/dev/s&d<d>\"");
    fixture->set_lsblk(listing);
    // Passing true forces a new page. Passing false keeps the page when the data is unchanged, as
    // UnforcedRebuilds shows.
    brevane::refresh_drive_list(state, true);

    auto groups = page_groups(current_page(window));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[2].description, "/dev/s&d<d> \u00b7 1.0 KB");
}

// The single entry has no target. The Win row, on in the drive test, now shows its switch off.
TEST_F(WindowTest, ABrokenStartupFileShowsEverySwitchOff) {
    open("lsblk-gui-drives.json", "[[mount]]\nuuid = \"abcd1234ef567890\"\n");  // no target
    auto groups = page_groups(current_page(window));
    ASSERT_FALSE(groups.empty());
    ASSERT_EQ(groups[0].rows.size(), 3u);
    EXPECT_THAT(suffix_summary(groups[0].rows[1]),
                ElementsAre("Windows", "At startup", "switch:off", "Open in Files", "Unmount"));
}

// One status-page case. The name becomes the test's suffix.
struct StatusCase {
    const char* name;
    const char* lsblk;  // fixture, or "" for a file that can't be read
    const char* icon;
    const char* title;
};

// Parameterised over StatusCase, and reuses WindowTest's open and TearDown.
class StatusPageTest : public WindowTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusPageTest, ShowsOneStatusPageAndNoGroups) {
    const StatusCase& c = GetParam();
    // With an empty lsblk field the window still opens on the drives fixture. The listing is
    // pointed at a missing file only afterwards.
    open(std::string(c.lsblk).empty() ? "lsblk-gui-drives.json" : c.lsblk);
    std::string missing;
    if (std::string(c.lsblk).empty()) {
        // A path with markup characters: the error text names it and must show literally.
        missing = (fixture->dir() / "a&b<c.json").string();
        // The third argument, 1, overwrites any value already in the environment, so the forced
        // refresh reads the missing path.
        setenv("TUVREK_DISK_LSBLK_JSON", missing.c_str(), 1);
        brevane::refresh_drive_list(state, true);
    }
    GtkWidget* page = current_page(window);
    auto pages = children(page);
    // Exactly one child remains, the status page, and there are no groups.
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_TRUE(ADW_IS_STATUS_PAGE(pages[0]));
    EXPECT_THAT(page_groups(page), IsEmpty());
    AdwStatusPage* status = ADW_STATUS_PAGE(pages[0]);
    EXPECT_STREQ(adw_status_page_get_icon_name(status), c.icon);
    EXPECT_STREQ(adw_status_page_get_title(status), c.title);
    if (missing.empty()) {
        EXPECT_STREQ(adw_status_page_get_description(status), "Connect a drive and it shows up here.");
    } else {
        // The description is markup: the escaped path, then ": " and the error, so a&b<c.json
        // appears as a&amp;b&lt;c.json. g_markup_escape_text allocates its result, which g_free
        // releases.
        char* escaped = g_markup_escape_text(missing.c_str(), -1);
        EXPECT_THAT(adw_status_page_get_description(status), testing::StartsWith(std::string(escaped) + ": "));
        g_free(escaped);
        bool shown_literally = false;
        // Some rendered label's plain text has to start with the unescaped path and ": ", which
        // shows that the markup was parsed, not displayed raw. rfind(x, 0) == 0 tests for a
        // prefix.
        for (GtkWidget* w : descendants_of_type(pages[0], GTK_TYPE_LABEL)) {
            if (std::string(gtk_label_get_text(GTK_LABEL(w))).rfind(missing + ": ", 0) == 0) shown_literally = true;
        }
        EXPECT_TRUE(shown_literally);
    }
}

// A listing with only the system drive gives "No Partitions", and an unreadable listing gives the
// error page. The lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(Pages, StatusPageTest,
                         testing::Values(StatusCase{"no_partitions", "lsblk-gui-system-only.json",
                                                    "drive-harddisk-symbolic", "No Partitions"},
                                         StatusCase{"listing_failed", "", "dialog-error-symbolic",
                                                    "Can't Read the Drives"}),
                         [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Unforced refreshes with the same data keep the page object, while a forced one always builds a
// new one. Pages are compared by pointer.
TEST_F(WindowTest, UnforcedRebuildsWithUnchangedDataKeepThePage) {
    open("lsblk-gui-drives.json");
    GtkWidget* page = current_page(window);
    brevane::refresh_drive_list(state, false);
    brevane::refresh_drive_list(state, false);
    EXPECT_EQ(current_page(window), page);

    brevane::refresh_drive_list(state, true);
    GtkWidget* forced = current_page(window);
    EXPECT_NE(forced, page);

    // Refresh always rebuilds, like any forced call.
    g_signal_emit_by_name(refresh_button(), "clicked");
    EXPECT_NE(current_page(window), forced);
}

// Each of the six monitor signals leads to an unforced reread, so no new page appears while the
// data stays the same. The handlers are reached with a null argument.
TEST_F(WindowTest, VolumeMonitorSignalsRebuildOnlyWhenTheDataChanged) {
    open("lsblk-gui-drives.json");
    GVolumeMonitor* monitor = g_volume_monitor_get();
    GtkWidget* page = current_page(window);
    for (const char* signal : {"drive-connected", "drive-disconnected", "volume-added", "volume-removed",
                               "mount-added", "mount-removed"}) {
        g_signal_emit_by_name(monitor, signal, nullptr);
        EXPECT_EQ(current_page(window), page) << signal;
    }

    // The startup file alone changes: the switch follows.
    fixture->set_automount("");
    g_signal_emit_by_name(monitor, "mount-added", nullptr);
    GtkWidget* rebuilt = current_page(window);
    ASSERT_NE(rebuilt, page);
    auto groups = page_groups(rebuilt);
    ASSERT_FALSE(groups.empty());
    ASSERT_EQ(groups[0].rows.size(), 3u);
    EXPECT_THAT(suffix_summary(groups[0].rows[1]),
                ElementsAre("Windows", "At startup", "switch:off", "Open in Files", "Unmount"));

    // The drive is unplugged: only the system drive is left.
    fixture->set_lsblk(tuvrek::test::read_file(tuvrek::test::fixture_path("lsblk-gui-system-only.json")));
    g_signal_emit_by_name(monitor, "drive-disconnected", nullptr);
    ASSERT_NE(current_page(window), rebuilt);
    auto pages = children(current_page(window));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(ADW_IS_STATUS_PAGE(pages[0]));
    // g_volume_monitor_get returns a new reference, released here.
    g_object_unref(monitor);
}

// Becoming active leads to the same unforced reread. The test is skipped if the virtual display
// never activates the window.
TEST_F(WindowTest, ComingToTheFrontRereadsTheDataAndLosingFocusDoesNothing) {
    open("lsblk-gui-drives.json");
    if (!pump_until([&] { return gtk_window_is_active(window); }, std::chrono::seconds(5))) {
        GTEST_SKIP() << "the virtual display never made the window active";
    }
    GtkWidget* page = current_page(window);
    // Emits notify::is-active without changing the property, so the handler sees the window still
    // active.
    g_object_notify(G_OBJECT(window), "is-active");
    EXPECT_EQ(current_page(window), page) << "unchanged data keeps the page";

    fixture->set_automount("");
    g_object_notify(G_OBJECT(window), "is-active");
    GtkWidget* rebuilt = current_page(window);
    EXPECT_NE(rebuilt, page);

    // A second window takes the focus: the main window turns inactive and rebuilds nothing.
    GtkWidget* other = gtk_window_new();
    gtk_window_present(GTK_WINDOW(other));
    const bool lost_focus = pump_until([&] { return !gtk_window_is_active(window); }, std::chrono::seconds(5));
    if (lost_focus) {
        fixture->set_automount(kStartupOnWin);
        g_object_notify(G_OBJECT(window), "is-active");
        EXPECT_EQ(current_page(window), rebuilt);
    }
    gtk_window_destroy(GTK_WINDOW(other));
    if (!lost_focus) GTEST_SKIP() << "the virtual display never moved the focus";
}

// Checks that the page is built before the window maps. The counters are static because the hook
// lambda must convert to a plain function pointer and so cannot capture.
TEST_F(WindowTest, TheFirstPageExistsBeforeTheWindowIsShown) {
    // Record, at the moment any main window maps, whether its page is already there.
    static int mapped_without_page = 0;
    static int mapped = 0;
    // Reset in case the test runs more than once in a process, for example with --gtest_repeat.
    mapped_without_page = mapped = 0;
    guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
    // An emission hook sees every "map" emission on any widget. Returning TRUE keeps it installed
    // until it is removed below.
    gulong hook = g_signal_add_emission_hook(
        map_signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
            auto* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
            if (ADW_IS_APPLICATION_WINDOW(widget)) {
                ++mapped;
                // current_page is null while no page exists yet.
                if (current_page(GTK_WINDOW(widget)) == nullptr) ++mapped_without_page;
            }
            return TRUE;
        },
        nullptr, nullptr);
    open("lsblk-gui-drives.json");
    g_signal_remove_emission_hook(map_signal, hook);
    EXPECT_EQ(mapped, 1);
    EXPECT_EQ(mapped_without_page, 0);
}

// Activating again must present the existing window, not make a second one.
TEST_F(WindowTest, ASecondActivationPresentsTheSameWindow) {
    open("lsblk-gui-drives.json");
    AdwApplication* app = application();
    g_application_activate(G_APPLICATION(app));
    pump_for(std::chrono::milliseconds(100));
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
    ASSERT_EQ(g_list_length(windows), 1u);
    EXPECT_EQ(windows->data, window);
}

// Launches the built program as a child. Because this process already holds the application id,
// the child's launch activates this process, and the child must exit with status 0. This process
// sees one activate, keeps one window, and keeps its page.
TEST_F(WindowTest, ASecondLaunchOfTheProgramActivatesThisOne) {
    open("lsblk-gui-drives.json");
    GtkWidget* page = current_page(window);
    int activations = 0;
    gulong id = g_signal_connect(application(), "activate", G_CALLBACK(+[](GApplication*, gpointer count) {
                                     ++*static_cast<int*>(count);
                                 }),
                                 &activations);
    // The launched program finds this process holding the application id on the bus.
    const std::string program = tuvrek::test::gui_binary();
    const char* argv[] = {program.c_str(), nullptr};
    GError* error = nullptr;
    GSubprocess* second = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
    // gtest evaluates the streamed message only on failure, so error->message is read only when
    // second is null and error is set.
    ASSERT_NE(second, nullptr) << error->message;
    bool done = false;
    // The callback sets done. pump_until runs the main loop so that both the bus request and the
    // wait can finish, within 30 seconds.
    g_subprocess_wait_async(second, nullptr, [](GObject*, GAsyncResult*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
    }, &done);
    EXPECT_TRUE(pump_until([&] { return done; }, std::chrono::seconds(30)));
    EXPECT_TRUE(g_subprocess_get_if_exited(second));
    EXPECT_EQ(g_subprocess_get_exit_status(second), 0);
    g_object_unref(second);
    // Disconnected before activations goes out of scope, since the handler holds its address.
    g_signal_handler_disconnect(application(), id);

    EXPECT_EQ(activations, 1);
    EXPECT_EQ(g_list_length(gtk_application_get_windows(GTK_APPLICATION(application()))), 1u);
    EXPECT_EQ(gtk_application_get_active_window(GTK_APPLICATION(application())), window);
    EXPECT_EQ(current_page(window), page);
}

// Every announced control needs a nonempty accessible name that is not the name of a GType. A name
// equal to its class name would resolve through g_type_from_name.
TEST_F(WindowTest, EveryControlHasTheNameWeGaveIt) {
    open("lsblk-gui-drives.json");
    // Waits until the Refresh button is mapped, so the whole tree is built before it is walked.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(refresh_button()); }));
    int ours = 0;
    for (GtkWidget* w : descendants(GTK_WIDGET(window))) {
        if (!is_announced_control(w)) continue;
        const std::optional<std::string> label = accessible_label(w);
        ASSERT_TRUE(label.has_value()) << G_OBJECT_TYPE_NAME(w) << " " << tooltip(w);
        EXPECT_FALSE(label->empty()) << G_OBJECT_TYPE_NAME(w);
        EXPECT_EQ(g_type_from_name(label->c_str()), G_TYPE_INVALID) << "named after its class: " << *label;
        // Ours are named for what they do: an icon-only button by its tooltip, a switch by its meaning.
        if (w != refresh_button() && !gtk_widget_is_ancestor(w, current_page(window))) continue;
        ++ours;
        if (GTK_IS_SWITCH(w)) {
            EXPECT_EQ(*label, "Mount at startup");
        } else if (gtk_button_get_label(GTK_BUTTON(w)) != nullptr) {
            EXPECT_EQ(*label, gtk_button_get_label(GTK_BUTTON(w)));
        } else {
            EXPECT_EQ(*label, tooltip(w));
        }
    }
    // Refresh; Win & <Data>: switch, Open in Files, Unmount; STICK: switch, Mount; Backup: Mount;
    // sdb6: switch, Open in Files, Unmount; efi system partition: switch, Mount.
    EXPECT_EQ(ours, 12);
}

// Down to 360 pixels wide every title and subtitle shows whole words; the controls make room.
TEST_F(WindowTest, ANarrowWindowKeepsTheRowsWordsWhole) {
    open("lsblk-gui-drives.json");
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    gtk_window_set_default_size(window, 360, height);
    // Setting the default size of a shown window resizes it. The test waits until the width is at
    // most 360, then 300 ms more for layout to settle.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_width(GTK_WIDGET(window)) <= 360; }))
        << gtk_widget_get_width(GTK_WIDGET(window));
    pump_for(std::chrono::milliseconds(300));
    ASSERT_LE(gtk_widget_get_width(GTK_WIDGET(window)), 360);

    auto groups = page_groups(current_page(window));
    ASSERT_EQ(groups.size(), 3u);
    int rows = 0;
    for (const auto& group : groups) {
        for (const RowView& row : group.rows) {
            ++rows;
            SCOPED_TRACE(row.title);
            ASSERT_NE(row.title_label, nullptr);
            ASSERT_NE(row.subtitle_label, nullptr);
            // Returns the lines that begin in the middle of a word, so an empty result means
            // wrapping broke only at word boundaries.
            EXPECT_THAT(lines_starting_inside_a_word(row.title_label), IsEmpty());
            EXPECT_THAT(lines_starting_inside_a_word(row.subtitle_label), IsEmpty());
            // Every control stays within the window.
            for (GtkWidget* control : row_controls(row)) {
                graphene_rect_t bounds;
                // The control's rectangle in window coordinates; its right edge must not pass the
                // window's width.
                ASSERT_TRUE(gtk_widget_compute_bounds(control, GTK_WIDGET(window), &bounds));
                EXPECT_LE(bounds.origin.x + bounds.size.width, gtk_widget_get_width(GTK_WIDGET(window)));
            }
        }
    }
    // Ten rows: 3 on sda, 6 on sdb, 1 on sdd.
    EXPECT_EQ(rows, 10);

    // Wide again, the controls stand in one line beside the title, as at the default size.
    gtk_window_set_default_size(window, width, height);
    // Any width above 700 counts as wide again, near the default 780.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_width(GTK_WIDGET(window)) > 700; }));
    pump_for(std::chrono::milliseconds(300));
    groups = page_groups(current_page(window));
    ASSERT_EQ(groups.size(), 3u);
    const auto win = row_controls(groups[0].rows[1]);
    ASSERT_EQ(win.size(), 5u);
    graphene_rect_t first, last;
    ASSERT_TRUE(gtk_widget_compute_bounds(win.front(), GTK_WIDGET(window), &first));
    ASSERT_TRUE(gtk_widget_compute_bounds(win.back(), GTK_WIDGET(window), &last));
    // The kind label ends left of where Unmount begins. Unmount's top is above the label's bottom,
    // so the two overlap vertically and stand on one line.
    EXPECT_LT(first.origin.x + first.size.width, last.origin.x);
    EXPECT_LT(last.origin.y, first.origin.y + first.size.height) << "on one line";
}

// Whether a handler waits on each signal of the objects that may outlive a window: the volume
// monitor's six and the application's "window-removed".
std::vector<bool> lasting_handlers(GVolumeMonitor* monitor) {
    // Counts blocked handlers too, since may_be_blocked is TRUE. A signal the type doesn't have
    // (lookup 0) counts as not pending.
    const auto pending = [](gpointer instance, const char* signal) {
        const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(instance));
        return id != 0 && g_signal_has_handler_pending(instance, id, 0, TRUE) != FALSE;
    };
    std::vector<bool> out;
    for (const char* signal : {"drive-connected", "drive-disconnected", "volume-added", "volume-removed",
                               "mount-added", "mount-removed"}) {
        out.push_back(pending(monitor, signal));
    }
    // The seventh entry is the application's "window-removed".
    out.push_back(pending(application(), "window-removed"));
    return out;
}

// Opening must connect handlers on all seven signals, and closing must remove them and free the
// state.
TEST_F(WindowTest, ClosingTheWindowReleasesItsState) {
    // Held here too, the process-wide monitor outlives the window, as it does whenever anything else
    // in the process uses it.
    GVolumeMonitor* monitor = g_volume_monitor_get();
    const std::vector<bool> none(7, false);
    ASSERT_EQ(lasting_handlers(monitor), none) << "handlers before the window opened";
    open("lsblk-gui-drives.json");
    EXPECT_EQ(lasting_handlers(monitor), std::vector<bool>(7, true));

    // Observes the state without owning it. It must have expired once the test's reference and the
    // window are both gone.
    std::weak_ptr<brevane::WindowState> weak = state;
    state.reset();
    GtkWindow* closing = window;
    // Set to null so that TearDown does not close the window a second time.
    window = nullptr;
    close_main_window(closing);
    EXPECT_TRUE(weak.expired());
    // Its handlers are gone from the monitor and the application, and a signal reaches nothing of it.
    EXPECT_EQ(lasting_handlers(monitor), none);
    // No handler of the closed window may still run. Emitting here fails the test only through a
    // crash or a runtime error.
    g_signal_emit_by_name(monitor, "mount-added", nullptr);
    g_object_unref(monitor);
}

}  // namespace
