// The controls of a partition row in a real window: the At startup switch, Unmount and Open in Files.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialog_harness.hpp"

namespace brevane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// Returns the first GtkSwitch that find_one finds under the row, or null when the row has none.
// Callers assert the result is not null, so a row without a switch fails the test instead of
// crashing it.
GtkWidget* row_switch(GtkWidget* row) {
    return find_one(row, [](GtkWidget* w) { return GTK_IS_SWITCH(w); });
}

// RFC 3986 escaping of a path: everything but unreserved characters and "/" as %XX.
std::string file_uri(const std::string& path) {
    // Builds the URI that the Open in Files test expects. Each byte of the path is tested, not
    // each character, so a multibyte UTF-8 letter becomes one %XX per byte: a space gives %20 and
    // "ä" gives %C3%A4, as the test checks.
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold "%", two hex digits and the closing zero. The unsigned char keeps
            // bytes above 0x7F printing as exactly two digits.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Every test gets a fresh window that starts with automount-dialog.toml as its startup config.
class RowActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness.use_startup_config("automount-dialog.toml");
        // The launched file is removed before the window opens. Tests use its absence to prove
        // nothing was opened, so a file left by an earlier test would break them.
        fs::remove(WindowHarness::launched_file());
        ASSERT_NE(harness.open_window(), nullptr);
    }
    // Joins a relative name onto the harness root, so "mnt/a" gives <root>/mnt/a. That is the form
    // in which these folders reach pkexec arguments and toasts.
    std::string dir(const std::string& name) { return (harness.root() / name).string(); }

    WindowHarness harness;
};

// ---- At startup ----

TEST_F(RowActionsTest, SwitchOnOpensTheStartupDialogAndClosingItChangesNothing) {
    // Read before the switch is touched, so the end of the test can show that closing the dialog
    // leaves the startup file byte for byte the same.
    const std::string config_before = tuvrek::test::read_file(harness.automount_conf());
    GtkWidget* sw = row_switch(harness.page_row("Windows Data"));
    ASSERT_NE(sw, nullptr);
    // Turning the switch on only opens the dialog; nothing runs yet.
    gtk_switch_set_active(GTK_SWITCH(sw), TRUE);
    GtkWidget* dialog = harness.wait_for_dialog(false);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog_get_title(dialog), "Mount Windows Data at Startup");
    // The handler claims the signal, so the switch's state is not committed.
    EXPECT_FALSE(gtk_switch_get_state(GTK_SWITCH(sw)));

    // Taken before the close so wait_for_rebuild can tell the new page from this one. The rebuilt
    // row shows the switch off again, as the data has it.
    GtkWidget* old_page = harness.page();
    compat::dialog_close(dialog);
    ASSERT_TRUE(harness.wait_for_rebuild(old_page));
    GtkWidget* rebuilt = row_switch(harness.page_row("Windows Data"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(rebuilt)));
    EXPECT_EQ(tuvrek::test::read_file(harness.automount_conf()), config_before);
    EXPECT_THAT(harness.pkexec_calls(), IsEmpty());
}

TEST_F(RowActionsTest, SwitchOffRemovesTheEntryByItsFolder) {
    // The Stick row already has a startup entry, as its tooltip shows. Switching it off therefore
    // calls pkexec at once, with no dialog.
    GtkWidget* sw = row_switch(harness.page_row("Stick"));
    ASSERT_NE(sw, nullptr);
    ASSERT_TRUE(gtk_switch_get_active(GTK_SWITCH(sw)));
    EXPECT_EQ(tooltip(sw), "Mounted at /mnt/data at startup");
    GtkWidget* old_page = harness.page();

    gtk_switch_set_active(GTK_SWITCH(sw), FALSE);
    ASSERT_TRUE(harness.wait_for_rebuild(old_page));
    // The entry is removed by its target folder, /mnt/data, not by its UUID or device.
    EXPECT_THAT(harness.pkexec_calls(), ElementsAre(Args{"--elevated", "--json", "automount", "remove", "/mnt/data"}));
    EXPECT_TRUE(harness.wait_for_toast(
        "/mnt/data won't be mounted at startup any more. It stays mounted until you unmount it or restart."));
    GtkWidget* rebuilt = row_switch(harness.page_row("Stick"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(rebuilt)));
}

TEST_F(RowActionsTest, SwitchOffWithoutAnEntryDoesNothing) {
    GtkWidget* sw = row_switch(harness.page_row("Windows Data"));
    ASSERT_NE(sw, nullptr);
    GtkWidget* old_page = harness.page();
    // Emitting state-set by hand drives the handler with FALSE on a row that has no startup entry.
    gboolean handled = FALSE;
    g_signal_emit_by_name(sw, "state-set", FALSE, &handled);
    // The handler claims the signal. The 300 ms pump gives any command, dialog or rebuild time to
    // appear before the checks that none did.
    EXPECT_TRUE(handled);
    pump_for(300ms);
    EXPECT_THAT(harness.pkexec_calls(), IsEmpty());
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_EQ(harness.page(), old_page);
}

// ---- Unmount ----

TEST_F(RowActionsTest, UnmountActsOnTheFirstMountPoint) {
    // Puts mnt/a into the harness mount table. The unmount is expected to name that folder, the
    // row's first mount point.
    tuvrek::test::mount_in_table(harness.mountinfo(), dir("mnt/a"));
    GtkWidget* button = find_button_by_tooltip(harness.page_row("Backup"), "Unmount");
    ASSERT_NE(button, nullptr);
    GtkWidget* old_page = harness.page();
    g_signal_emit_by_name(button, "clicked");
    // Checked right after the emission, before the main loop turns: the handler itself makes the
    // button insensitive.
    EXPECT_FALSE(gtk_widget_get_sensitive(button)) << "no second click while the command runs";

    ASSERT_TRUE(harness.wait_for_rebuild(old_page));
    EXPECT_THAT(harness.pkexec_calls(), ElementsAre(Args{"--elevated", "--json", "unmount", dir("mnt/a")}));
    // The umount recorded through pkexec must match umount_call for that same folder.
    EXPECT_THAT(harness.stand_ins().calls_in("umount"), ElementsAre(tuvrek::test::umount_call(dir("mnt/a"))));
    EXPECT_TRUE(harness.wait_for_toast("Unmounted " + dir("mnt/a") + "."));
}

// Each case sets the exit status of the scripted pkexec. With 126 nothing is shown; with 127 an
// alert reads "Not authorized."
struct RefusedCase {
    const char* name;
    int pkexec_status;
    const char* alert_body;  // nullptr: nothing is shown
};

class RowActionsRefused : public RowActionsTest, public ::testing::WithParamInterface<RefusedCase> {};

// Whatever the refusal, the page is rebuilt, no toast appears, and umount is never called.
TEST_P(RowActionsRefused, RebuildsWithASensitiveButton) {
    harness.set_pkexec_exit(GetParam().pkexec_status);
    GtkWidget* button = find_button_by_tooltip(harness.page_row("Backup"), "Unmount");
    ASSERT_NE(button, nullptr);
    GtkWidget* old_page = harness.page();
    g_signal_emit_by_name(button, "clicked");
    ASSERT_TRUE(harness.wait_for_rebuild(old_page));
    // The extra 300 ms after the rebuild lets a late toast or alert show up before the test
    // asserts there is none.
    pump_for(300ms);

    EXPECT_THAT(toast_titles(harness.window()), IsEmpty());
    GtkWidget* alert = harness.dialog();
    if (GetParam().alert_body == nullptr) {
        EXPECT_EQ(alert, nullptr);
    } else {
        ASSERT_NE(alert, nullptr);
        EXPECT_STREQ(alert_dialog_get_body(alert), GetParam().alert_body);
    }
    // Looked up again because the rebuild replaced the page, and the old button with it.
    GtkWidget* fresh = find_button_by_tooltip(harness.page_row("Backup"), "Unmount");
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(fresh));
    EXPECT_THAT(harness.stand_ins().calls("umount"), IsEmpty());
}

// The lambda turns each case's name into the test name, such as
// Authentication/RowActionsRefused.Cancelled/0.
INSTANTIATE_TEST_SUITE_P(Authentication, RowActionsRefused,
                         ::testing::Values(RefusedCase{"Cancelled", 126, nullptr},
                                           RefusedCase{"NotAuthorized", 127, "Not authorized."}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a run in flight ----

// How a row's run is started, as the user does it.
struct RunningCase {
    const char* name;
    const char* row;
    // start drives the UI as a user would. It gets the harness root so it can build folders under
    // it.
    std::function<void(WindowHarness&, const std::string& root)> start;
    // args gets the same root so that expected paths like root + "/mnt/win" match what the start
    // lambda typed.
    std::function<Args(const std::string& root)> args;  // what reaches pkexec after "--elevated", "--json"
};

// A failing case names itself rather than its bytes.
void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

// ASSERT_NE in a void helper only returns from the helper: the failure is recorded, and the
// calling test carries on without the click.
void click(GtkWidget* button) {
    ASSERT_NE(button, nullptr);
    g_signal_emit_by_name(button, "clicked");
}

// Toggles whatever state the switch has. The same helper therefore turns startup off on Stick and
// on on Windows Data.
void flip_switch(WindowHarness& harness, const char* row) {
    GtkWidget* sw = row_switch(harness.page_row(row));
    ASSERT_NE(sw, nullptr);
    gtk_switch_set_active(GTK_SWITCH(sw), !gtk_switch_get_active(GTK_SWITCH(sw)));
}

// The dialog's action, pressed with the folder given (or as it opened).
void press_dialog_action(WindowHarness& harness, const std::string& folder) {
    // Waits for the dialog that the start action opened. form.complete() must hold before anything
    // is pressed. An empty folder keeps the one the dialog offered.
    GtkWidget* dialog = harness.wait_for_dialog(false);
    ASSERT_NE(dialog, nullptr);
    DialogForm form(dialog);
    ASSERT_TRUE(form.complete());
    if (!folder.empty()) form.set_folder(folder);
    form.press();
}

class RowActionsRunning : public RowActionsTest, public ::testing::WithParamInterface<RunningCase> {};

// Whatever rebuilds the page while the child runs (here Refresh), the row shows the run and nothing
// in it starts another one; the reply brings the row back as the data has it.
TEST_P(RowActionsRunning, ShowsTheRunAndStartsNothingMoreUntilTheReply) {
    const RunningCase& c = GetParam();
    const fs::path go = harness.root() / "go";
    // The scripted pkexec polls every 0.05 s for the go file and only then execs its arguments.
    // The run stays in flight until the test creates that file.
    harness.stand_ins().add_script("pkexec", "while [ ! -e " + shell_quote(go.string()) +
                                                 " ]; do sleep 0.05; done\nexec \"$@\"");
    c.start(harness, harness.root().string());
    // A recorded call means the run has started. Its arguments are compared now, and again later
    // to prove no second run began.
    ASSERT_TRUE(pump_until([&] { return !harness.pkexec_calls().empty(); }, kRunTimeout));
    const Args expected = c.args(harness.root().string());
    ASSERT_THAT(harness.pkexec_calls(), ElementsAre(expected));

    GtkWidget* before = harness.page();
    // Refresh forces a rebuild while the run is blocked. The checks below therefore see a page
    // built during the run, not the widgets from before it.
    click(find_button_by_tooltip(GTK_WIDGET(harness.window()), "Refresh"));
    ASSERT_NE(harness.page(), before);
    RowView row = row_view(harness.page_row(c.row));
    std::vector<GtkWidget*> controls;
    bool spinning = false;
    // Walks the row's controls. Any spinner that is spinning sets spinning, and every button and
    // switch is collected to check its sensitivity.
    for (GtkWidget* w : row_controls(row)) {
        if (GTK_IS_SPINNER(w)) spinning = spinning || gtk_spinner_get_spinning(GTK_SPINNER(w));
        if (GTK_IS_BUTTON(w) || GTK_IS_SWITCH(w)) controls.push_back(w);
    }
    ASSERT_FALSE(controls.empty());
    for (GtkWidget* control : controls) {
        // On failure, prints the row's suffix summary to show what the row held.
        EXPECT_FALSE(gtk_widget_get_sensitive(control)) << ::testing::PrintToString(suffix_summary(row));
    }
    EXPECT_TRUE(spinning);
    EXPECT_TRUE(accessible_busy(row.row));
    // Only that row: another one is as it was.
    GtkWidget* other = find_button_by_label(harness.page_row("Camera"), "Mount");
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(other));

    // Its controls reached all the same (an assistive technology can) start nothing and open nothing.
    for (GtkWidget* control : controls) {
        // Switches are toggled and buttons get a clicked emission, which ignores insensitivity. So
        // it is the handlers that must refuse.
        if (GTK_IS_SWITCH(control)) {
            gtk_switch_set_active(GTK_SWITCH(control), !gtk_switch_get_active(GTK_SWITCH(control)));
        } else {
            g_signal_emit_by_name(control, "clicked");
        }
    }
    // After the pump, three checks show the locked controls did nothing: no dialog, still the one
    // pkexec call, and no launched file.
    pump_for(300ms);
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_THAT(harness.pkexec_calls(), ElementsAre(expected));
    EXPECT_FALSE(fs::exists(WindowHarness::launched_file()));

    // The reply: the page rebuilt shows the row as the data has it, free again.
    tuvrek::test::write_file(go, "");
    // Creating go lets pkexec exec its command. The wait ends once the row's suffix no longer
    // lists a spinner, that is, once the reply has rebuilt the page.
    ASSERT_TRUE(pump_until(
        [&] {
            const auto summary = suffix_summary(row_view(harness.page_row(c.row)));
            return std::find(summary.begin(), summary.end(), "spinner") == summary.end();
        },
        kRunTimeout));
    // The row is fetched anew because each rebuild replaces its widgets.
    for (GtkWidget* w : row_controls(row_view(harness.page_row(c.row)))) {
        if (GTK_IS_BUTTON(w) || GTK_IS_SWITCH(w)) {
            EXPECT_TRUE(gtk_widget_get_sensitive(w));
        }
    }
    EXPECT_FALSE(accessible_busy(harness.page_row(c.row)));
    EXPECT_THAT(harness.pkexec_calls(), ElementsAre(expected));
}

// Four ways to start a run: the Unmount button, the startup switch turned off, the switch turned
// on through its dialog, and Mount through its dialog with a folder under root.
INSTANTIATE_TEST_SUITE_P(
    Actions, RowActionsRunning,
    ::testing::Values(
        RunningCase{"Unmount", "Backup",
                    [](WindowHarness& h, const std::string&) {
                        click(find_button_by_tooltip(h.page_row("Backup"), "Unmount"));
                    },
                    [](const std::string& root) { return Args{"--elevated", "--json", "unmount", root + "/mnt/a"}; }},
        RunningCase{"StartupOff", "Stick", [](WindowHarness& h, const std::string&) { flip_switch(h, "Stick"); },
                    [](const std::string&) {
                        return Args{"--elevated", "--json", "automount", "remove", "/mnt/data"};
                    }},
        RunningCase{"StartupOnFromTheDialog", "Windows Data",
                    [](WindowHarness& h, const std::string&) {
                        flip_switch(h, "Windows Data");
                        press_dialog_action(h, "");
                    },
                    [](const std::string&) {
                        // With an empty folder the dialog keeps its own proposal, so
                        // /mnt/Windows-Data is the folder it opened with for this row.
                        return Args{"--elevated", "--json", "automount", "add", "-p", "/dev/sdc1",
                                    "-d", "/mnt/Windows-Data", "--yes"};
                    }},
        RunningCase{"MountFromTheDialog", "Windows Data",
                    [](WindowHarness& h, const std::string& root) {
                        click(find_button_by_label(h.page_row("Windows Data"), "Mount"));
                        press_dialog_action(h, root + "/mnt/win");
                    },
                    [](const std::string& root) {
                        return Args{"--elevated", "--json", "mount", "-p", "/dev/sdc1", "-d", root + "/mnt/win",
                                    "--yes"};
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Open in Files ----

TEST_F(RowActionsTest, OpenInFilesLaunchesAnEscapedFileUri) {
    // A name with blanks and non-ASCII letters exercises the byte-by-byte escaping. The folder is
    // created so the launch can succeed.
    const std::string folder = dir("Meine Fotos äöü");
    fs::create_directories(folder);
    GtkWidget* button = find_button_by_tooltip(harness.page_row("Fotos"), "Open in Files");
    ASSERT_NE(button, nullptr);
    GtkWidget* old_page = harness.page();
    g_signal_emit_by_name(button, "clicked");

    // Waits for the launched file, then pumps 200 ms more so that a late toast or rebuild would
    // also be seen.
    ASSERT_TRUE(pump_until([] { return fs::exists(WindowHarness::launched_file()); }, kRunTimeout));
    pump_for(200ms);
    // The file holds the launched URI followed by a newline.
    EXPECT_EQ(tuvrek::test::read_file(WindowHarness::launched_file()), file_uri(folder) + "\n");
    EXPECT_NE(file_uri(folder).find("Meine%20Fotos%20%C3%A4%C3%B6%C3%BC"), std::string::npos);
    EXPECT_THAT(toast_titles(harness.window()), IsEmpty());
    EXPECT_EQ(harness.page(), old_page);
    EXPECT_THAT(harness.pkexec_calls(), IsEmpty());
}

// A folder that can't be opened (here: it doesn't exist) gives the launcher's message as a toast.
TEST_F(RowActionsTest, OpenInFilesFailureShowsAToast) {
    GtkWidget* button = find_button_by_tooltip(harness.page_row("Backup"), "Open in Files");
    ASSERT_NE(button, nullptr);
    GtkWidget* old_page = harness.page();
    g_signal_emit_by_name(button, "clicked");
    ASSERT_TRUE(pump_until([&] { return !toast_titles(harness.window()).empty(); }));

    const auto toasts = toast_titles(harness.window());
    ASSERT_EQ(toasts.size(), 1u);
    // The toast carries the launcher's message, which must name the folder's path.
    EXPECT_NE(toasts[0].find(dir("mnt/a")), std::string::npos) << toasts[0];
    EXPECT_EQ(harness.dialog(), nullptr) << "no alert";
    EXPECT_EQ(harness.page(), old_page) << "no rebuild";
    EXPECT_FALSE(fs::exists(WindowHarness::launched_file()));
}

}  // namespace
}  // namespace brevane::test
