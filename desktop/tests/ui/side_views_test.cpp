// The drawer, the folders view, the settings page and the two account dialogs on the offscreen
// platform: ids, texts, busy labels, close paths and what each clears, Enter to submit, the
// clipboard copy of the account id, the relay lines, and the folders view's open and remove.
#include "app/app_fakes.h"
#include "ui/dialogs/delete_account_dialog.h"
#include "ui/dialogs/sign_in_dialog.h"
#include "ui/icons.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/text_line.h"
#include "ui/main_window.h"
#include "ui/qt_host.h"
#include "ui/root_view.h"
#include "ui/text_input_widget.h"
#include "ui/theme.h"
#include "ui/views/folders_view.h"
#include "ui/views/settings_kit.h"
#include "ui/views/settings_view.h"
#include "window_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

namespace larkhome::ui {
namespace {

using app::NavTab;
using app::test::item;
namespace fs = std::filesystem;

// Drives the whole window by element ids. A step here is a press or a key followed by a render,
// since state changes reach the widgets only when a frame is drawn. Work handed to the host waits
// in its job list until a test calls run_jobs.
struct SideViewsTest : testing::WindowFixture {
    // Gives null for a missing element without failing, so tests can check that something is
    // absent.
    QWidget* maybe(const QString& id) { return window->findChild<QWidget*>(id); }
    // False both for an element that does not exist and for one that is hidden.
    bool shown(const QString& id) {
        QWidget* w = maybe(id);
        return w && w->isVisible();
    }
    // Refuses to press what a user could not see, since a synthetic event would reach a hidden
    // widget as well. The press lands in the widget's middle, and the render afterwards brings the
    // result to the screen. No release is sent.
    void press(const QString& id) {
        QWidget* w = find(id);
        ASSERT_TRUE(w && w->isVisible()) << id.toStdString() << " is not shown";
        QTest::mousePress(w, Qt::LeftButton);
        render();
    }
    // Every shown line of text inside the element, in order, joined by "|".
    QString text_of(const QString& id) {
        QWidget* w = find(id);
        QStringList parts;
        if (auto* own = qobject_cast<QLabel*>(w)) parts << own->text();
        // isVisibleTo asks whether the label would show if the element itself did, so hidden
        // children are left out even when a parent of the element is hidden. Empty labels add no
        // part, which keeps the joined text stable.
        for (auto* label : w->findChildren<QLabel*>())
            if (label->isVisibleTo(w) && !label->text().isEmpty()) parts << label->text();
        return parts.join(QLatin1Char('|'));
    }
    // Clicks first because the keys go to whatever has the focus. The text is added to what the
    // field already holds; a test that needs an exact value clears the field before.
    void type_into(TextInputWidget* field, const QString& text) {
        QTest::mouseClick(field, Qt::LeftButton);
        ASSERT_EQ(QApplication::focusWidget(), field);
        QTest::keyClicks(field, text);
    }
    // Sent to the window and not to a field, so the key takes the normal route through the focused
    // widget. Unlike escape(), it does not render; the caller does.
    void enter() { QTest::keyClick(window->windowHandle(), Qt::Key_Return); }
    void escape() {
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        render();
    }
    // The cast gives null if the element with this id is of another type.
    SignInDialog* sign_in() { return qobject_cast<SignInDialog*>(find("auth-modal-backdrop")); }
    DeleteAccountDialog* delete_dialog() {
        return qobject_cast<DeleteAccountDialog*>(find("delete-account-overlay"));
    }
    // Picks a section; the profile refresh the Status section starts is finished too.
    void go(NavTab tab) {
        // The id is made from the tab's own name, so this follows the names in the app code.
        press(QStringLiteral("nav-") + QLatin1String(app::nav_tab_name(tab)));
        fx.host.run_jobs();
        render();
    }
    // The relay's profile agrees with the stored account.
    void profile(const std::string& uid, const std::string& nickname) {
        // Call this before go(NavTab::Status), which starts the refresh that receives this reply.
        // With matching values the refresh leaves the account as the test set it.
        fx.account->profile_reply = account::AuthUser{7, uid, "alice", nickname};
    }
};

// The token is what makes the account count as signed in; the uid can be made empty to test an
// account without an id. The server address keeps its default.
AppConfig signed_in(std::string uid = "42") {
    AppConfig c;
    c.token = "tok";
    c.username = "alice";
    c.account_uid = std::move(uid);
    c.device_name = "Desk";
    c.device_id = "dev-1";
    return c;
}

// ---- drawer ------------------------------------------------------------------------------

TEST_F(SideViewsTest, DrawerMarksTheCurrentLineAndRowAndNumbersRowsFromOne) {
    open();
    auto& snap = fx.audio->snap;
    // 10.04 lies within the 0.05 seconds of tolerance from position 10.0, so "ten" is already
    // current. 12 is well past it, and "five" is no longer the latest line.
    snap.lyrics = {{"zero", 0}, {"five", 5}, {"ten", 10.04}, {"twelve", 12}};
    snap.position_secs = 10.0;
    snap.queue = {item("a.mp3", "M", "audio"), item("b.mp3", "M", "audio")};
    snap.current_index = 1;
    app->toggle_lyrics_drawer();
    render();
    ASSERT_TRUE(shown("lyrics-drawer"));
    EXPECT_EQ(find("lyrics-drawer")->width(), 340);
    EXPECT_EQ(text_of("btn-close-lyrics"), "Hide");
    EXPECT_EQ(text_of("q-0"), "1. a.mp3");
    EXPECT_EQ(text_of("q-1"), "2. b.mp3");
    EXPECT_TRUE(text_of("lyrics-drawer").contains("Playing Queue (2)"));
    // Looks at the first label in the row, which is enough to tell a marked row from a plain one.
    auto bold = [&](const QString& id) { return find(id)->findChild<QLabel*>()->font().bold(); };
    EXPECT_TRUE(bold("lrc-2")) << "10.04 is not after 10.0 + 0.05";
    EXPECT_FALSE(bold("lrc-1"));
    EXPECT_FALSE(bold("lrc-3"));
    EXPECT_TRUE(bold("q-1"));
    EXPECT_FALSE(bold("q-0"));
    // A picture to look at when asked for (the player bar's toggle opens it in the program).
    if (const char* dir = std::getenv("LARKHOME_SHOT_DIR"))
        window->grab().save(QString::fromUtf8(dir) + QStringLiteral("/drawer-offscreen.png"));

    // An index past the end marks no row; no lyrics show the note in the chosen language.
    snap.current_index = 3;
    // The index is now 3 with two tracks in the queue. The drawer must cope with that and mark
    // nothing.
    snap.lyrics.clear();
    app->set_language(true);
    render();
    EXPECT_FALSE(bold("q-0") || bold("q-1"));
    EXPECT_FALSE(maybe("lrc-0"));
    EXPECT_TRUE(text_of("lyrics-drawer").contains("当前曲目未匹配到同目录 .lrc 或 .srt 歌词文件"));
    EXPECT_TRUE(text_of("lyrics-drawer").contains("播放队列 (2)"));
}

TEST_F(SideViewsTest, DrawerPressesSeekPlayAndCloseWithoutMovingThePane) {
    open();
    auto& snap = fx.audio->snap;
    for (int i = 0; i < 40; ++i) snap.lyrics.push_back({"line " + std::to_string(i), i * 2.5});
    snap.queue = {item("a.mp3", "M", "audio"), item("b.mp3", "M", "audio")};
    app->toggle_lyrics_drawer();
    render();
    auto* pane = window->findChild<kit::ScrollPane*>(QStringLiteral("lyrics-scroll-pane"));
    ASSERT_NE(pane, nullptr);
    pane->scroll_to(120);
    render();
    // Read back and not assumed to be 120, because a pane may limit a scroll to its content.
    const int offset = pane->offset();
    EXPECT_GT(offset, 0);
    const int redraws = fx.host.redraws;
    press("lrc-3");
    press("q-1");
    // The exact list shows that each press makes one call and nothing else. The fake writes the
    // seconds with six decimals.
    EXPECT_EQ(fx.audio->calls, (std::vector<std::string>{"seek_to 7.500000", "play_index 1"}));
    EXPECT_EQ(fx.host.redraws, redraws) << "playback commands ask for no redraw";
    EXPECT_TRUE(app->lyrics_drawer_open());
    EXPECT_EQ(pane->offset(), offset);

    press("btn-close-lyrics");
    EXPECT_FALSE(app->lyrics_drawer_open());
    // Closing changes the window's own state, so it must ask for a redraw, unlike the two playback
    // presses above.
    EXPECT_GT(fx.host.redraws, redraws);
    EXPECT_FALSE(shown("lyrics-drawer"));
    app->toggle_lyrics_drawer();  // opened again: the pane is where it was
    render();
    EXPECT_EQ(pane->offset(), offset);
}

// ---- folders view ------------------------------------------------------------------------

TEST_F(SideViewsTest, FoldersViewListsTheSandboxAndRenumbersSharedRowsAfterARemoval) {
    AppConfig config;
    // The blanks around the second path are part of the test: the stored text must survive
    // display, opening and removal unchanged.
    config.shared_folders = {"/srv/a", " /srv/b ", "/srv/c"};
    open(config);
    go(NavTab::Folders);
    ASSERT_TRUE(shown("folders-view"));
    EXPECT_FALSE(shown("empty-state")) << "shown even with nothing shared";
    const auto& sb = *app->sandbox_manager();
    // The order must match the numbers in the ids open-sb-0 to open-sb-4 and the labels below.
    const fs::path paths[] = {sb.root(), sb.audios(), sb.videos(), sb.images(), sb.documents()};
    const char* labels[] = {"Sandbox Root", "Mobile Uploads \u00B7 Audio", "Mobile Uploads \u00B7 Videos",
                            "Mobile Uploads \u00B7 Photos", "Mobile Uploads \u00B7 Documents"};
    for (int i = 0; i < 5; ++i) {
        press(QStringLiteral("open-sb-%1").arg(i));
        EXPECT_EQ(fx.host.opened.back(), paths[i]);
        EXPECT_TRUE(text_of("folders-sandbox-card").contains(QString::fromUtf8(labels[i])));
    }
    // Five rows, numbered 0 to 4, and no sixth.
    EXPECT_FALSE(maybe("open-sb-5"));
    EXPECT_TRUE(maybe("open-ext-2") && maybe("rm-ext-2"));
    EXPECT_FALSE(maybe("open-ext-3"));
    EXPECT_FALSE(text_of("folders-shared-card").contains("No custom folders"));

    press("open-ext-1");
    EXPECT_EQ(fx.host.opened.back(), fs::path(" /srv/b ")) << "the text is neither trimmed nor checked";
    // Taken before the removal, so that the check below counts only the scan that the removal
    // starts.
    const int scans = fx.scans;
    press("rm-ext-0");
    fx.host.run_jobs();
    render();
    // Only the first entry went, and the blanks in the other are still there.
    EXPECT_EQ(app->app_config().shared_folders, (std::vector<std::string>{" /srv/b ", "/srv/c"}));
    EXPECT_EQ(fx.scans, scans + 1);
    EXPECT_EQ(app->toast()->message, "Removed shared folder");
    // Two folders are left, so the rows are numbered 0 and 1 again. A row that kept its old number
    // would open or remove the wrong folder.
    EXPECT_FALSE(maybe("open-ext-2"));
    EXPECT_FALSE(maybe("rm-ext-2"));
    press("open-ext-1");
    // Row 1 opened " /srv/b " before the removal; the same id now opens the folder that was third.
    EXPECT_EQ(fx.host.opened.back(), fs::path("/srv/c"));
    // No such folder on this machine: marked as one that cannot be opened.
    EXPECT_EQ(text_of("ext-path-0"), " /srv/b  \u00B7 unavailable, last scanned files kept");
}

// A shared folder that cannot be opened is marked in its row, from the scan that found it gone
// until one finds it again.
TEST_F(SideViewsTest, FoldersViewMarksASharedFolderThatCannotBeOpened) {
    // A real folder inside the test's own directory, next to a path that does not exist, so one
    // list shows both the plain and the marked row.
    const fs::path here = fx.dir / "music";
    fs::create_directories(here);
    AppConfig config;
    config.shared_folders = {here.string(), "/no/such/folder/here"};
    open(config);
    go(NavTab::Folders);
    const QString mark = QString::fromUtf8(" \u00B7 unavailable, last scanned files kept");
    EXPECT_EQ(text_of("ext-path-0"), QString::fromStdString(here.string()));
    EXPECT_EQ(text_of("ext-path-1"), "/no/such/folder/here" + mark);

    // Renaming makes the folder vanish without touching the config. The mark comes from a scan, so
    // it needs the rescan, the finished job and a render before it can show.
    fs::rename(here, fx.dir / "away");
    app->trigger_rescan();
    fx.host.run_jobs();
    render();
    EXPECT_EQ(text_of("ext-path-0"), QString::fromStdString(here.string()) + mark);
    // Putting the folder back must clear the mark at the next scan, without the folder being added
    // again.
    fs::rename(fx.dir / "away", here);
    app->trigger_rescan();
    fx.host.run_jobs();
    render();
    EXPECT_EQ(text_of("ext-path-0"), QString::fromStdString(here.string()));
}

TEST_F(SideViewsTest, FoldersViewHintAddButtonAndDuplicatesRemovedTogether) {
    AppConfig config;
    // The same path twice gives two rows, but removal goes by path and not by row, so pressing
    // either button removes both entries.
    config.shared_folders = {"/x", "/x"};
    open(config);
    go(NavTab::Folders);
    EXPECT_TRUE(maybe("rm-ext-1"));
    press("rm-ext-1");
    fx.host.run_jobs();
    render();
    EXPECT_TRUE(app->app_config().shared_folders.empty());
    EXPECT_FALSE(maybe("rm-ext-0"));
    // With the last entry gone the card shows its hint, the same text that the test above checks
    // is absent while folders exist.
    EXPECT_TRUE(text_of("folders-shared-card").contains("No custom folders added yet."));
    press("btn-folders-add");
    EXPECT_EQ(fx.host.picker_prompt, "Choose a folder to share with your mobile devices");
}

TEST_F(SideViewsTest, NonUtf8SandboxPathShowsTheReplacementCharacterAndOpensTheRealPath) {
    // The length 7 counts the raw bytes: c, a, f, E9, the dash, FF and FE. E9 followed by a dash
    // is not valid UTF-8, and neither FF nor FE can occur in it at all.
    const fs::path odd = fx.dir / std::string("caf\xE9-\xFF\xFE", 7) / "Larkhome";
    auto made = SandboxManager::init_with_root(odd, {}, platform::Folders::system());
    ASSERT_TRUE(made.ok()) << made.error();
    // Set before open(), so that the window is built with this sandbox.
    fx.sandbox = *made;
    open();
    go(NavTab::Folders);
    const QString shown_text = text_of("folders-sandbox-card");
    // Each bad spot must show as U+FFFD. The expected text ends at the first mark after the dash,
    // so the check holds whether FF FE give one mark or two.
    EXPECT_TRUE(shown_text.contains(QString::fromUtf8("caf\xEF\xBF\xBD-\xEF\xBF\xBD")))
        << shown_text.toStdString();
    press("open-sb-0");
    // The path that is opened keeps its original bytes. Going back from the shown text would lead
    // to a folder that does not exist.
    EXPECT_EQ(fx.host.opened.back(), odd);
    // Valid UTF-8 passes through unchanged. The literal is split because b is a hex digit and
    // would otherwise be read as part of the \xA9 escape.
    EXPECT_EQ(path_display_text("a\xC3\xA9"
                                "b"),
              QString::fromUtf8("a\xC3\xA9"
                                "b"));
}

// ---- settings page -------------------------------------------------------------------------

struct ShapeCase {
    const char* name;
    const char* token;
    const char* uid;
    const char* server;
    bool connected;
    const char* last_error;
    // The four flags in order: signed in, account id row, start button for the local server,
    // diagnostics line.
    StatusViewShape expected;
};

TEST(StatusViewShapeTable, FollowsAccountAddressAndTunnel) {
    const ShapeCase cases[] = {
        {"signed out ignores the uid",
         "",
         "42",
         "http://127.0.0.1:8099",
         false,
         "",
         {false, false, true, false}},
        {"signed in with an id", "t", "42", "http://127.0.0.1:8099", true, "", {true, true, false, false}},
        {"signed in, empty id",
         "t",
         "",
         "http://localhost:8099",
         false,
         "refused",
         {true, false, true, true}},
        {"remote relay never offers a start",
         "t",
         "9",
         "https://relay.example.org",
         false,
         "x",
         {true, true, false, true}},
        {"unreadable address", "", "", "not a url", false, "", {false, false, false, false}},
        {"token of blanks counts", " ", "", "http://[::1]:80", false, "", {true, false, true, false}},
    };
    for (const ShapeCase& c : cases) {
        AppConfig config;
        config.token = c.token;
        config.account_uid = c.uid;
        config.server_url = c.server;
        tunnel::TunnelStats stats;
        stats.connected = c.connected;
        stats.last_error = c.last_error;
        // Called without the third argument, so nothing is known here about whether a local relay
        // answers.
        const StatusViewShape s = status_view_shape(config, stats);
        EXPECT_EQ(s.signed_in, c.expected.signed_in) << c.name;
        EXPECT_EQ(s.account_id_row, c.expected.account_id_row) << c.name;
        EXPECT_EQ(s.start_local_server, c.expected.start_local_server) << c.name;
        EXPECT_EQ(s.diagnostics, c.expected.diagnostics) << c.name;
    }
}

// Signed out the tunnel never connects, but the local relay may run all the same.
TEST(StatusViewShapeTable, ALocalRelayThatAnswersIsShownRunning) {
    struct Case {
        const char* server;
        bool connected;
        // Empty means that nobody has asked the local relay yet; it is treated like "not running",
        // so the start button is offered.
        std::optional<bool> running;
        bool start, shown_running;
    };
    // The two results are never both true. A connected tunnel hides them both, as the fourth row
    // shows, and so does a remote address, even when something answers locally.
    const Case cases[] = {
        {"http://127.0.0.1:8099", false, std::nullopt, true, false},
        {"http://127.0.0.1:8099", false, false, true, false},
        {"http://127.0.0.1:8099", false, true, false, true},
        {"http://localhost:8099", true, true, false, false},
        {"https://relay.example.org", false, true, false, false},
    };
    for (const Case& c : cases) {
        AppConfig config;
        config.server_url = c.server;
        tunnel::TunnelStats stats;
        stats.connected = c.connected;
        const StatusViewShape s = status_view_shape(config, stats, c.running);
        EXPECT_EQ(s.start_local_server, c.start) << c.server << " " << c.connected;
        EXPECT_EQ(s.local_server_running, c.shown_running) << c.server << " " << c.connected;
    }
}

TEST_F(SideViewsTest, SettingsSignedOutWithTheLocalRelayRunningSaysSoInsteadOfOfferingToStartIt) {
    AppConfig config;
    config.server_url = "http://127.0.0.1:8099";
    // Set before the window opens, so that the first question to the relay already gets this
    // answer; go() then runs the job and renders.
    fx.local_server_answers = true;
    open(config);
    go(NavTab::Status);
    EXPECT_FALSE(shown("btn-start-local-server"));
    ASSERT_TRUE(shown("settings-local-server-running"));
    EXPECT_EQ(text_of("settings-local-server-running"), "Local Server Running");
    EXPECT_TRUE(shown("btn-reconnect-tunnel"));

    // The relay goes away: the next question, a little later, offers the start again.
    fx.local_server_answers = false;
    // Each step is needed: the clock has to reach the next question's time, the timer has to
    // notice it, the job has to ask, and the render has to show the answer.
    fx.clock->advance(app::kLocalServerProbePeriod);
    fx.host.timer();
    fx.host.run_jobs();
    render();
    EXPECT_TRUE(shown("btn-start-local-server"));
    EXPECT_FALSE(shown("settings-local-server-running"));
}

TEST_F(SideViewsTest, SettingsSignedOutShowsOnlySignInAndTheDeviceLine) {
    AppConfig config;
    // A uid without a token, as if left from an earlier account. It must bring up neither the copy
    // chip nor the other account buttons.
    config.account_uid = "42";
    config.device_name = "Desk";
    config.device_id = "dev-1";
    config.server_url = "http://127.0.0.1:8099";
    open(config);
    go(NavTab::Status);
    ASSERT_TRUE(shown("status-view"));
    EXPECT_EQ(text_of("settings-account-title"), "Not signed in");
    EXPECT_EQ(text_of("btn-open-auth"), "Sign In");
    for (const char* id : {"btn-copy-account-uid", "btn-logout", "btn-delete-account"})
        EXPECT_FALSE(shown(id)) << id;
    EXPECT_EQ(text_of("settings-device-line"), QString::fromUtf8("Device: Desk \u00B7 ID: dev-1"));
    EXPECT_TRUE(shown("btn-start-local-server"));
    EXPECT_TRUE(shown("btn-reconnect-tunnel"));
    EXPECT_FALSE(shown("settings-tunnel-diagnostics"));
    auto* grid = find("settings-shortcuts-grid");
    // Counts the items of the grid's layout, so a shortcut added to the page must be added here
    // too.
    EXPECT_EQ(grid->layout()->count(), 6);
    EXPECT_TRUE(text_of("settings-shortcuts-card").startsWith("Keyboard Shortcuts|Space|Play / Pause|N / P"));

    press("btn-open-auth");
    EXPECT_TRUE(app->auth_modal_open());
    EXPECT_TRUE(shown("auth-modal-backdrop"));
}

TEST_F(SideViewsTest, SettingsSignedInCopiesTheAccountIdAndOpensTheDeleteDialogEmptied) {
    // An empty nickname makes the title fall back to the username, which then appears twice:
    // "alice (@alice)".
    profile("42", "");
    open(signed_in());
    go(NavTab::Status);
    EXPECT_EQ(text_of("settings-account-title"), "Signed in as alice (@alice)");
    EXPECT_EQ(text_of("settings-account-id"), "Account ID: 42");
    EXPECT_EQ(text_of("btn-open-auth"), "Switch Account");
    EXPECT_EQ(text_of("btn-logout"), "Sign Out");
    EXPECT_EQ(text_of("btn-delete-account"), "Delete Account");

    // The clipboard is shared and may already hold "42". Other text is put there first so that the
    // check proves the copy.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    press("btn-copy-account-uid");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "42");
    EXPECT_EQ(app->toast()->message, "Account ID copied");

    // An old error and an old password are planted so that the checks after the press show both
    // being dropped. Without them the dialog would be empty anyway.
    app::LarkhomeAppTestAccess::delete_error(*app) = "Incorrect password";
    app->text_field(app::TextField::DeletePassword).replace_text_in_range(std::nullopt, "old");
    press("btn-delete-account");
    EXPECT_TRUE(app->delete_modal_open());
    EXPECT_FALSE(app->delete_error());
    EXPECT_EQ(app->delete_password_input().content, "");
    EXPECT_TRUE(shown("delete-account-overlay"));
    EXPECT_FALSE(shown("delete-error"));

    app->close_delete_account();
    render();
    press("btn-logout");
    EXPECT_TRUE(app->app_config().token.empty());
    EXPECT_EQ(app->toast()->message, "Signed out");
    EXPECT_EQ(text_of("settings-account-title"), "Not signed in");
}

TEST_F(SideViewsTest, SettingsEmptyAccountIdHasNoChipAndNicknameLeadsTheTitle) {
    // Signed in, but with no account id: the title still shows, while the id text and its copy
    // chip are left out.
    AppConfig config = signed_in("");
    config.nickname = "Ally";
    profile("", "Ally");
    open(config);
    go(NavTab::Status);
    EXPECT_FALSE(shown("btn-copy-account-uid"));
    EXPECT_FALSE(shown("settings-account-id"));
    EXPECT_EQ(text_of("settings-account-title"), "Signed in as Ally (@alice)");
}

TEST_F(SideViewsTest, SettingsRelayLinesFollowTheTunnelInBothLanguages) {
    AppConfig config = signed_in();
    config.server_url = "http://127.0.0.1:8099";
    open(config);
    go(NavTab::Status);
    // A reference to the fake's live figures. Changing it alone shows nothing; each change is
    // followed by a render.
    auto& stats = fx.tunnel->current;
    stats.connected = true;
    stats.status = "online";
    stats.message = "中继已连接";
    stats.last_heartbeat = "12:00:01";
    stats.latency_ms = 7;
    render();
    EXPECT_FALSE(shown("btn-start-local-server")) << "connected: only Reconnect";
    // Compared with what I18n builds from the same figures, so the test does not repeat the whole
    // wording. The latency is then checked as plain text, in case both sides are wrong together.
    EXPECT_EQ(text_of("settings-tunnel-metrics"),
              QString::fromStdString(app::I18n{false}.tunnel_metrics_line(stats)));
    EXPECT_TRUE(text_of("settings-tunnel-metrics").contains("Latency: 7 ms"));
    EXPECT_FALSE(shown("settings-tunnel-diagnostics"));

    // The connection drops and leaves an error. The start button comes back because the address is
    // local, and the diagnostics line appears.
    stats.connected = false;
    stats.last_error = "refused";
    render();
    EXPECT_TRUE(shown("btn-start-local-server"));
    EXPECT_EQ(text_of("settings-tunnel-diagnostics"), "Diagnostics: refused");
    app->set_language(true);
    render();
    // Only the caption is translated; the error text itself is shown as it came.
    EXPECT_EQ(text_of("settings-tunnel-diagnostics"), QString::fromUtf8("连接诊断: refused"));
    EXPECT_TRUE(text_of("settings-tunnel-metrics").startsWith(QString::fromUtf8("状态: 中继已连接")));
    EXPECT_EQ(text_of("btn-start-local-server"), QString::fromUtf8("启动本地服务"));

    // The reconnect toast follows the language at the moment of the press.
    app->set_language(false);
    // Nothing has been rendered since the language changed, so the button is found by its id and
    // not by its label.
    press("btn-reconnect-tunnel");
    EXPECT_EQ(fx.tunnel->reconnects, 1);
    EXPECT_EQ(app->toast()->message, "Reconnecting tunnel...");
    press("btn-start-local-server");
    EXPECT_EQ(app->toast()->message, "Starting local relay server...");
}

// ---- sign-in dialog -----------------------------------------------------------------------

TEST_F(SideViewsTest, SignInTabsFieldsCardPressesAndBusyLabel) {
    open();
    press("sidebar-account-btn");
    ASSERT_TRUE(shown("auth-modal-backdrop"));
    // One dialog serves both tabs, so this pointer stays good as the test switches between them.
    SignInDialog* d = sign_in();
    EXPECT_TRUE(d->username_field()->isVisible());
    EXPECT_TRUE(d->password_field()->isVisible());
    EXPECT_FALSE(d->nickname_field()->isVisible());
    EXPECT_EQ(text_of("btn-auth-submit"), "Sign In & Connect");
    EXPECT_EQ(d->parentWidget(), window->root()) << "a child of the root, not a window";

    press("tab-register");
    EXPECT_TRUE(app->auth_register_mode());
    EXPECT_TRUE(d->nickname_field()->isVisible());
    EXPECT_EQ(text_of("btn-auth-submit"), "Create Account & Connect");
    // Planted directly in the app's state; the dialog shows it after the next render.
    app::LarkhomeAppTestAccess::auth_error(*app) = "old";
    render();
    EXPECT_EQ(text_of("auth-error"), "old");
    press("tab-register");  // the active tab still clears the error
    EXPECT_FALSE(app->auth_error());
    EXPECT_FALSE(shown("auth-error"));

    // A press that leaked from the card to the backdrop behind it would close the dialog.
    for (const char* id : {"auth-modal-card", "tab-login"}) press(id);
    EXPECT_TRUE(app->auth_modal_open()) << "presses inside the card keep it open";
    app::LarkhomeAppTestAccess::auth_busy(*app) = true;
    render();
    // The busy label replaces both the sign-in and the register wording.
    EXPECT_EQ(text_of("btn-auth-submit"), "Connecting...");
    app->set_language(true);  // from the dialog's own switcher: relabelled, still open
    press("auth-lang-zh");
    EXPECT_TRUE(app->auth_modal_open());
    EXPECT_EQ(text_of("btn-auth-submit"), QString::fromUtf8("处理中..."));
    app::LarkhomeAppTestAccess::auth_busy(*app) = false;
    render();
    EXPECT_EQ(text_of("btn-auth-submit"), QString::fromUtf8("登录并连接"));
}

TEST_F(SideViewsTest, SignInEveryClosePathEmptiesOnlyThePassword) {
    open();
    // One way of closing the dialog, with the name that appears in failure messages.
    struct Path {
        const char* name;
        std::function<void()> close;
    };
    const Path paths[] = {
        {"backdrop",
         [&] {
             // press() aims at the middle of a widget, so this one is sent by hand to a corner of
             // the backdrop, away from the card.
             QTest::mousePress(find("auth-modal-backdrop"), Qt::LeftButton, {}, QPoint(5, 5));
             render();
         }},
        {"close button", [&] { press("btn-auth-close"); }},
        {"escape", [&] { escape(); }},
    };
    for (const Path& p : paths) {
        press("sidebar-account-btn");
        SignInDialog* d = sign_in();
        // The nickname field is shown only in register mode, and it must be visible before
        // type_into can give it the focus.
        press("tab-register");
        // The username and nickname survive closing, so from the second round on they still hold
        // text. Without clearing, typing would give "bobbob".
        d->username_field()->model().clear();
        d->nickname_field()->model().clear();
        type_into(d->username_field(), "bob");
        type_into(d->nickname_field(), "Bobby");
        type_into(d->password_field(), "secret1");
        app::LarkhomeAppTestAccess::auth_error(*app) = "kept until reopened";
        p.close();
        EXPECT_FALSE(app->auth_modal_open()) << p.name;
        EXPECT_FALSE(shown("auth-modal-backdrop")) << p.name;
        // The password must not outlive the dialog, however it is closed. The other fields, the
        // chosen tab and the error are kept.
        EXPECT_EQ(app->password_input().content, "") << p.name;
        EXPECT_EQ(app->username_input().content, "bob") << p.name;
        EXPECT_EQ(app->nickname_input().content, "Bobby") << p.name;
        EXPECT_TRUE(app->auth_register_mode()) << p.name;
        EXPECT_EQ(app->auth_error(), std::optional<std::string>("kept until reopened")) << p.name;
        // If the focus stayed in the hidden dialog, keyboard shortcuts would stop reaching the
        // root.
        EXPECT_EQ(QApplication::focusWidget(), window->root()) << p.name << ": keys go to the root again";
    }
    press("sidebar-account-btn");
    EXPECT_FALSE(app->auth_error()) << "reopening drops the old error";
}

TEST_F(SideViewsTest, SignInEnterInThePasswordFieldSubmitsAndSuccessCloses) {
    open();
    press("sidebar-account-btn");
    SignInDialog* d = sign_in();
    // Only the password is filled in, so Enter must be refused inside the app, without a request
    // to the account service.
    type_into(d->password_field(), "secret1");
    enter();
    render();
    EXPECT_EQ(app->auth_error(), std::optional<std::string>("Please enter your username and password"));
    EXPECT_EQ(text_of("auth-error"), "Please enter your username and password");
    EXPECT_TRUE(fx.account->calls.empty());

    type_into(d->username_field(), "alice");
    // The refused attempt left the password in place, so this adds to it: "secret1" and "x" give
    // the "secret1x" checked below.
    type_into(d->password_field(), "x");
    enter();
    render();
    // The login is a job that has not run yet, which keeps the app in its busy state for the next
    // checks.
    EXPECT_TRUE(app->auth_busy());
    EXPECT_EQ(text_of("btn-auth-submit"), "Connecting...");
    press("btn-auth-submit");  // ignored while busy
    // Still one job after Enter and the button press. A second one would send the login twice.
    ASSERT_EQ(fx.host.jobs.size(), 1u);
    fx.host.run_jobs();
    render();
    ASSERT_EQ(fx.account->calls.size(), 1u);
    // Only the two ends are compared; the fields between them are not part of this test.
    EXPECT_TRUE(fx.account->calls[0].starts_with("login ")) << fx.account->calls[0];
    EXPECT_TRUE(fx.account->calls[0].ends_with(" alice secret1x"));
    EXPECT_FALSE(app->auth_modal_open());
    EXPECT_FALSE(shown("auth-modal-backdrop"));
    EXPECT_EQ(app->app_config().token, "tok-1");
    EXPECT_EQ(app->toast()->message, "Welcome, Alice");
}

TEST_F(SideViewsTest, SignInFailureStaysOpenWithTheTextAndThePassword) {
    open();
    // The service answers in Chinese while the window is in English, so the message has to be
    // translated before it is shown.
    fx.account->auth_reply = Error{"用户名或密码错误"};
    press("sidebar-account-btn");
    SignInDialog* d = sign_in();
    type_into(d->username_field(), "alice");
    type_into(d->password_field(), "wrong");
    press("btn-auth-submit");
    fx.host.run_jobs();
    render();
    EXPECT_TRUE(shown("auth-modal-backdrop"));
    EXPECT_EQ(text_of("auth-error"), "Incorrect username or password");
    EXPECT_EQ(app->password_input().content, "wrong") << "open: the password stays for another try";
    // The label is back from "Connecting...", so the dialog can be submitted again.
    EXPECT_EQ(text_of("btn-auth-submit"), "Sign In & Connect");
}

// ---- delete-account dialog ---------------------------------------------------------------

TEST_F(SideViewsTest, DeleteDialogEveryClosePathDropsErrorAndPassword) {
    open(signed_in());
    go(NavTab::Status);
    struct Path {
        const char* name;
        std::function<void()> close;
    };
    // Four ways out, one more than the sign-in dialog, which has no cancel button in its list.
    const Path paths[] = {
        {"overlay",
         [&] {
             // Near the corner, because the middle of the overlay is where press() would land, and
             // the card must not receive this one.
             QTest::mousePress(find("delete-account-overlay"), Qt::LeftButton, {}, QPoint(5, 5));
             render();
         }},
        {"close button", [&] { press("btn-delete-close"); }},
        {"cancel", [&] { press("btn-delete-cancel"); }},
        {"escape", [&] { escape(); }},
    };
    for (const Path& p : paths) {
        press("btn-delete-account");
        ASSERT_TRUE(shown("delete-account-overlay")) << p.name;
        EXPECT_EQ(text_of("btn-delete-confirm"), "Permanently Delete");
        // A password and an error are planted in each round so that closing has something to drop.
        type_into(delete_dialog()->password_field(), "pw");
        app::LarkhomeAppTestAccess::delete_error(*app) = "Incorrect password";
        render();
        EXPECT_EQ(text_of("delete-error"), "Incorrect password");
        press("delete-account-card");  // inside the card: stays open
        EXPECT_TRUE(app->delete_modal_open()) << p.name;
        p.close();
        EXPECT_FALSE(app->delete_modal_open()) << p.name;
        EXPECT_FALSE(shown("delete-account-overlay")) << p.name;
        // Unlike the sign-in dialog, this one drops its error on closing and not at the next
        // opening.
        EXPECT_FALSE(app->delete_error()) << p.name;
        EXPECT_EQ(app->delete_password_input().content, "") << p.name;
        EXPECT_EQ(QApplication::focusWidget(), window->root()) << p.name;
    }
}

TEST_F(SideViewsTest, DeleteDialogEnterSubmitsBusyLabelAndSuccess) {
    open(signed_in());
    go(NavTab::Status);
    press("btn-delete-account");
    DeleteAccountDialog* d = delete_dialog();
    EXPECT_EQ(d->parentWidget(), window->root());
    // Only gives the field the focus, so that Enter submits an empty password.
    QTest::mouseClick(d->password_field(), Qt::LeftButton);
    enter();
    render();
    EXPECT_EQ(text_of("delete-error"), "Please enter your password to confirm deletion.");

    type_into(d->password_field(), "pw");
    enter();
    render();
    EXPECT_TRUE(app->delete_busy());
    EXPECT_EQ(text_of("btn-delete-confirm"), "Deleting...");
    // Switched while the request is pending: the busy label and the cancel button must follow at
    // once.
    app->set_language(true);
    render();
    EXPECT_EQ(text_of("btn-delete-confirm"), QString::fromUtf8("正在注销..."));
    EXPECT_EQ(text_of("btn-delete-cancel"), QString::fromUtf8("取消"));
    press("btn-delete-confirm");  // ignored while busy
    // The press while busy added no second deletion.
    ASSERT_EQ(fx.host.jobs.size(), 1u);
    fx.host.run_jobs();
    render();
    // The last call carries the relay address, the stored token and the typed password. The
    // password is "pw" because the earlier refused attempt was empty.
    EXPECT_EQ(fx.account->calls.back(), "delete http://127.0.0.1:8099 [tok] pw");
    EXPECT_FALSE(shown("delete-account-overlay"));
    // A deleted account also signs this device out, just as Sign Out does.
    EXPECT_TRUE(app->app_config().token.empty());
    // The toast is in Chinese although the deletion was started in English: its language is chosen
    // when the job finishes.
    EXPECT_EQ(app->toast()->message, "账号已从服务器永久注销");
}

}  // namespace
}  // namespace larkhome::ui
