// The privileged runner end to end in the real window: a stand-in pkexec first on PATH, then the
// toast, the alert and the rebuilt page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>
#include <ostream>

#include "compat_inspection.hpp"
#include "privileged.hpp"
#include "window.hpp"
#include "gui_support.hpp"

namespace {

using namespace brevane::test;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

// One startup entry targeting /mnt/win. This is why the second row's switch starts out on in the
// startup-file test.
constexpr const char* kStartupOnWin =
    "[[mount]]\n"
    "uuid = \"ABCD1234EF567890\"\n"
    "target = \"/mnt/win\"\n"
    "uid = 1000\n"
    "gid = 1000\n";

// SetUp saves PATH and builds the fixture with the drives listing and this config. It then puts
// the directory of scripted commands first on PATH and opens the window. TearDown closes any
// dialogs, closes the window and restores PATH.
class RunnerTest : public testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // getenv returns null when PATH is unset; that is saved as an empty string.
        saved_path = path != nullptr ? path : "";
        fixture = std::make_unique<Fixture>("lsblk-gui-drives.json", kStartupOnWin);
        stand_ins = std::make_unique<tuvrek::test::StandIns>(fixture->dir() / "stand-ins");
        // With this PATH, pkexec, umount and systemctl resolve to the scripted commands, which
        // record their arguments.
        setenv("PATH", stand_ins->path_env().c_str(), 1);
        window = open_main_window();
        ASSERT_NE(window, nullptr);
        state = brevane::window_state(window);
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override {
        if (window != nullptr) {
            // Answering "ok" closes each alert a test left open. The loop ends when visible_dialog
            // finds none.
            while (GtkWidget* dialog = visible_dialog(GTK_WIDGET(window))) {
                alert_dialog_choose_response(dialog, "ok");
            }
        }
        state.reset();
        close_main_window(window);
        // Restored last, so the next test starts with the original PATH.
        setenv("PATH", saved_path.c_str(), 1);
    }

    // Runs the arguments with show_cli_result as the completion, as the row actions do, and waits
    // until the result has been shown. (Unforced rebuilds may come meanwhile, so a new page alone
    // doesn't mean the run is over.)
    void run(std::vector<std::string> args) {
        // shown and page_at_result are captured by reference. The completion runs while pump_until
        // turns the main loop inside this function.
        bool shown = false;
        GtkWidget* page_at_result = nullptr;
        brevane::run_cli_privileged(std::move(args),
                                    std::make_shared<std::function<void(const brevane::CliResult&)>>(
                                        [&, state = state](const brevane::CliResult& result) {
                                            GtkWidget* before = current_page(window);
                                            brevane::show_cli_result(state, result);
                                            // Records the page at the moment of the result, just
                                            // before show_cli_result. The check below then proves
                                            // that this call rebuilt the page, not an earlier
                                            // unforced rebuild.
                                            page_at_result = before;
                                            shown = true;
                                        }));
        // The result must come from the main loop, never during run_cli_privileged itself.
        EXPECT_FALSE(shown) << "the result came before the main loop turned";
        ASSERT_TRUE(pump_until([&] { return shown; }, std::chrono::seconds(30))) << "no result";
        EXPECT_NE(current_page(window), page_at_result) << "every result rebuilds the page";
    }

    GtkWidget* alert() { return visible_dialog(GTK_WIDGET(window)); }

    std::string saved_path;
    std::unique_ptr<Fixture> fixture;
    std::unique_ptr<tuvrek::test::StandIns> stand_ins;
    GtkWindow* window = nullptr;
    brevane::WindowStateRef state;
};

// A pkexec that runs the command it is given, as the real one does once authorised.
constexpr const char* kExecPkexec = "exec \"$@\"";

TEST_F(RunnerTest, RunsTheBuiltCliAndShowsItsSuccessAsAToast) {
    // Runs the arguments it is given, so the built CLI performs the unmount.
    stand_ins->add_script("pkexec", kExecPkexec);
    // /mnt/a of the listing, in the test's folder: a real folder with a mount on it in the table.
    const std::string a = (fixture->dir() / "mnt" / "a").string();
    // Points /mnt/a in the listing at a real folder under the fixture directory.
    std::string listing = tuvrek::test::replace_all(tuvrek::test::read_file(fixture->lsblk_path()), "\"/mnt/a\"",
                                                    "\"" + a + "\"");
    fixture->set_lsblk(listing);
    tuvrek::test::mount_in_table(fixture->dir() / "mountinfo", a);
    // The stand-in umount also makes the listing show it gone, as the kernel would.
    std::string after = fixture->lsblk_path() + ".after";
    // The assertion makes sure the text exists before it is replaced; find would otherwise give
    // npos and replace would throw. The after-listing keeps only /mnt/b.
    const std::string both = "\"mountpoints\":[\"" + a + "\", \"/mnt/b\"]";
    ASSERT_NE(listing.find(both), std::string::npos);
    listing.replace(listing.find(both), both.size(), "\"mountpoints\":[\"/mnt/b\"]");
    tuvrek::test::write_file(after, listing);
    // The scripted umount copies the after-listing to the path in TUVREK_DISK_LSBLK_JSON and
    // empties the file in TUVREK_DISK_MOUNTINFO.
    stand_ins->add_script("umount", "cp '" + after + "' \"$TUVREK_DISK_LSBLK_JSON\"\n: > \"$TUVREK_DISK_MOUNTINFO\"");

    // The form whose completion is show_cli_result itself.
    brevane::run_cli_privileged(state, {"unmount", a});
    ASSERT_TRUE(pump_until([&] { return !toast_titles(window).empty(); }, std::chrono::seconds(30)));

    // pkexec gets the CLI's full path first. The next line checks that this path, once canonical,
    // is the built binary.
    ASSERT_THAT(stand_ins->calls("pkexec"), ElementsAre(ElementsAre(brevane::cli_path(), "--elevated", "--json",
                                                                     "unmount", a)));
    EXPECT_EQ(fs::canonical(brevane::cli_path()), fs::canonical(tuvrek::test::cli_binary()));
    EXPECT_THAT(stand_ins->calls_in("umount"), ElementsAre(tuvrek::test::umount_call(a)));
    EXPECT_THAT(toast_titles(window), ElementsAre("Unmounted " + a + "."));
    EXPECT_EQ(alert(), nullptr);

    auto groups = page_groups(current_page(window));
    ASSERT_FALSE(groups.empty());
    // The rebuilt page still has three rows. The second row's subtitle now lists only /mnt/b.
    ASSERT_EQ(groups[0].rows.size(), 3u);
    EXPECT_EQ(groups[0].rows[1].subtitle, "NTFS \u00b7 250.0 GB \u00b7 /dev/sda3 \u00b7 mounted at /mnt/b");
}

TEST_F(RunnerTest, ChangesTheStartupFileAndTheRebuiltPageShowsIt) {
    stand_ins->add_script("pkexec", kExecPkexec);
    stand_ins->add("systemctl");
    // Returns an empty list when the page has no group or fewer than two rows, so Contains fails
    // instead of indexing past the end.
    auto switch_of_win = [&] {
        auto groups = page_groups(current_page(window));
        return groups.empty() || groups[0].rows.size() < 2 ? std::vector<std::string>{}
                                                            : suffix_summary(groups[0].rows[1]);
    };
    ASSERT_THAT(switch_of_win(), testing::Contains("switch:on"));

    run({"automount", "remove", "/mnt/win"});

    // gtest evaluates the streamed body only when the expectation fails, that is, only when an
    // alert exists.
    EXPECT_EQ(alert(), nullptr) << alert_dialog_get_body(alert());
    EXPECT_EQ(toast_titles(window).size(), 1u);
    // The entry's target no longer appears anywhere in the startup file.
    EXPECT_EQ(tuvrek::test::read_file(fixture->automount_path()).find("/mnt/win"), std::string::npos);
    EXPECT_THAT(switch_of_win(), testing::Contains("switch:off"));
}

TEST_F(RunnerTest, AFailureReplyShowsItsMessageInTheAlert) {
    stand_ins->add_script("pkexec", kExecPkexec);
    stand_ins->add("umount");

    // The CLI refuses "/" itself, so umount is never reached and the reply's message becomes the
    // alert body.
    run({"unmount", "/"});

    EXPECT_THAT(stand_ins->calls("umount"), IsEmpty());
    GtkWidget* shown = alert();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(is_alert_dialog(shown));
    EXPECT_STREQ(alert_dialog_get_heading(shown), "That Didn't Work");
    EXPECT_STREQ(alert_dialog_get_body(shown), "/ is part of the running system.");
    EXPECT_TRUE(alert_dialog_has_response(shown, "ok"));
    EXPECT_STREQ(alert_dialog_get_response_label(shown, "ok"), "OK");
    EXPECT_THAT(toast_titles(window), IsEmpty());

    // Its one response only closes it.
    GtkWidget* page = current_page(window);
    // The only response closes the alert, and the page stays as it was.
    alert_dialog_choose_response(shown, "ok");
    EXPECT_TRUE(pump_until([&] { return alert() == nullptr; }));
    EXPECT_EQ(current_page(window), page);
}

// A long message reads whole in its toast, in a wide window and in one 360 pixels wide: every word
// there, nothing cut off or left outside the window.
TEST_F(RunnerTest, ALongReplyIsShownWhole) {
    // Long enough to need wrapping in a 360-pixel window.
    const std::string message =
        "/mnt/Linux-Backup won't be mounted at startup any more. It stays mounted until you unmount it or restart.";
    const fs::path reply = fixture->dir() / "reply.json";
    tuvrek::test::write_file(reply, nlohmann::json{{"ok", true}, {"message", message}}.dump());
    // pkexec just prints the prepared reply, so the message reaches the toast without the CLI
    // running.
    stand_ins->add_script("pkexec", "cat '" + reply.string() + "'");

    run({"automount", "remove", "/mnt/Linux-Backup"});
    // Width 0 leaves the window as it opened. With 360, the default width is set and the loop
    // waits until the allocated width is at most 360.
    for (const int width : {0, 360}) {
        SCOPED_TRACE(width);
        if (width > 0) {
            int default_width = 0, default_height = 0;
            gtk_window_get_default_size(window, &default_width, &default_height);
            gtk_window_set_default_size(window, width, default_height);
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_width(GTK_WIDGET(window)) <= width; }));
        }
        GtkWidget* label = nullptr;
        ASSERT_TRUE(pump_until([&] {
            // Waits for exactly one toast title label, and for that label to be mapped.
            auto labels = toast_title_labels(window);
            label = labels.size() == 1 ? labels[0] : nullptr;
            return label != nullptr && gtk_widget_get_mapped(label);
        }));
        pump_for(std::chrono::milliseconds(400));  // the toast has come in and the window has its size
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), message);
        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
        // Not ellipsized, logical extents within the label's allocation, and bounds inside the
        // window horizontally. Together these mean the text wraps instead of being cut.
        EXPECT_FALSE(pango_layout_is_ellipsized(layout));
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        EXPECT_LE(logical.width, gtk_widget_get_width(label));
        EXPECT_LE(logical.height, gtk_widget_get_height(label));
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(label, GTK_WIDGET(window), &bounds));
        EXPECT_GE(bounds.origin.x, 0);
        EXPECT_LE(bounds.origin.x + bounds.size.width, gtk_widget_get_width(GTK_WIDGET(window)));
    }
}

// An unset alert or toast means nothing of that kind may show.
struct PkexecCase {
    const char* name;
    std::string script;                // the stand-in pkexec's body
    std::optional<std::string> alert;  // the alert's body, when one shows
    std::optional<std::string> toast;  // the toast's title, when one shows
};

// A failing case names itself rather than its bytes.
void PrintTo(const PkexecCase& c, std::ostream* os) { *os << c.name; }

class PkexecOutcome : public RunnerTest, public testing::WithParamInterface<PkexecCase> {};

TEST_P(PkexecOutcome, ShowsTheResultAndRebuildsThePage) {
    const PkexecCase& c = GetParam();
    stand_ins->add_script("pkexec", c.script);

    // The blank in the path checks that each argument reaches pkexec as one argument.
    run({"unmount", "/mnt/with blank"});

    // An argument with blanks stays one argument.
    EXPECT_THAT(stand_ins->calls("pkexec"), ElementsAre(ElementsAre(brevane::cli_path(), "--elevated", "--json",
                                                                     "unmount", "/mnt/with blank")));
    GtkWidget* shown = alert();
    if (c.alert) {
        ASSERT_NE(shown, nullptr);
        EXPECT_STREQ(alert_dialog_get_heading(shown), "That Didn't Work");
        EXPECT_EQ(std::string(alert_dialog_get_body(shown)), *c.alert);
    } else {
        EXPECT_EQ(shown, nullptr);
    }
    if (c.toast) {
        EXPECT_THAT(toast_titles(window), ElementsAre(*c.toast));
    } else {
        EXPECT_THAT(toast_titles(window), IsEmpty());
    }
}

// Exit 126 with "Request dismissed" shows nothing, and 127 shows "Not authorized.". Output that is
// not a valid reply uses the last stderr line, or the fixed failure text when stderr is empty.
// "first\n\n" leaves an empty last line and so an empty body. ok:false fails even with exit 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PkexecOutcome,
    testing::Values(
        PkexecCase{"dismissed_shows_nothing",
                   "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", std::nullopt,
                   std::nullopt},
        PkexecCase{"not_authorized", "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
                   "Not authorized.", std::nullopt},
        PkexecCase{"garbage_gives_last_stderr_line", "echo 'not a reply'; printf 'first\\nsecond\\n' >&2; exit 1",
                   "second", std::nullopt},
        PkexecCase{"garbage_without_stderr", "echo '{\"ok\":true} and more'; exit 0", "tuvrek-disk failed.",
                   std::nullopt},
        PkexecCase{"two_final_feeds_give_an_empty_body", "printf 'first\\n\\n' >&2; exit 1", "", std::nullopt},
        PkexecCase{"failure_reply_with_exit_zero", "echo '{\"message\":\"Nope.\",\"ok\":false}'; exit 0", "Nope.",
                   std::nullopt},
        PkexecCase{"success_without_message_shows_nothing", "echo '{\"ok\":true}'", std::nullopt, std::nullopt},
        // Markup characters show literally in the toast.
        PkexecCase{"success_message_as_is", "echo '{\"message\":\"Unmounted /mnt/Tom & <Jerry>.\",\"ok\":true}'",
                   std::nullopt, "Unmounted /mnt/Tom & <Jerry>."},
        // The output is read as bytes: one that isn't UTF-8 never changes the verdict, and shows as U+FFFD.
        PkexecCase{"invalid_byte_on_stderr_keeps_the_success",
                   "echo '{\"message\":\"Unmounted /mnt/a.\",\"ok\":true}'; printf 'note \\377\\n' >&2; exit 0",
                   std::nullopt, "Unmounted /mnt/a."},
        PkexecCase{"invalid_byte_in_the_last_stderr_line", "printf 'first\\nbad \\377 byte\\n' >&2; exit 1",
                   "bad \ufffd byte", std::nullopt},
        PkexecCase{"invalid_byte_in_the_reply_message",
                   "printf '{\"message\":\"Unmounted /mnt/\\377.\",\"ok\":true}\\n'", std::nullopt,
                   "Unmounted /mnt/\ufffd."},
        PkexecCase{"invalid_bytes_instead_of_a_reply", "printf '\\377\\376'; exit 0", "tuvrek-disk failed.",
                   std::nullopt}),
    [](const testing::TestParamInfo<PkexecCase>& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, APkexecThatCantStartFailsAtOnce) {
    // An empty directory on PATH means pkexec cannot start. The completion must then be called
    // before the runner returns.
    setenv("PATH", (fixture->dir() / "empty").c_str(), 1);
    std::optional<brevane::CliResult> got;
    brevane::run_cli_privileged({"unmount", "/mnt/a"},
                                std::make_shared<std::function<void(const brevane::CliResult&)>>(
                                    [&](const brevane::CliResult& result) { got = result; }));
    ASSERT_TRUE(got.has_value()) << "on_result must come before the runner returns";
    EXPECT_FALSE(got->ok);
    EXPECT_THAT(got->text, testing::HasSubstr("pkexec"));

    // The state form shows the same text in the alert, and rebuilds the page.
    GtkWidget* before = current_page(window);
    // The state form shows the same text in the alert and rebuilds the page before returning, with
    // no pumping in between.
    brevane::run_cli_privileged(state, {"unmount", "/mnt/a"});
    EXPECT_NE(current_page(window), before);
    GtkWidget* shown = alert();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(std::string(alert_dialog_get_body(shown)), got->text);
}

TEST_F(RunnerTest, RunsInFlightTogetherEachReportOnce) {
    // The first run finishes after the second has started; each result arrives once.
    stand_ins->add_script("pkexec", "sleep 0.3; echo \"{\\\"message\\\":\\\"done $5\\\",\\\"ok\\\":true}\"");
    std::vector<std::string> results;
    auto record = std::make_shared<std::function<void(const brevane::CliResult&)>>(
        [&](const brevane::CliResult& result) { results.push_back(result.text); });
    // Both runs start before the loop turns, so they overlap, and they share one recording
    // completion.
    brevane::run_cli_privileged({"unmount", "/mnt/one"}, record);
    brevane::run_cli_privileged({"unmount", "/mnt/two"}, record);
    ASSERT_TRUE(pump_until([&] { return results.size() == 2; }, std::chrono::seconds(30)));
    // The extra 200 ms would catch a duplicate result arriving after the two expected ones.
    pump_for(std::chrono::milliseconds(200));
    EXPECT_THAT(results, testing::UnorderedElementsAre("done /mnt/one", "done /mnt/two"));
}

}  // namespace
