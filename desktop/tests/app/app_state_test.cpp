// LarkhomeApp's construction, toasts, language switch, search update and refresh tick.
#include "app_fakes.h"

#include <gtest/gtest.h>

namespace larkhome::app {
namespace {

using test::AppFixture;

// Looks at the window twice: with the scan still queued, where the start-up values show, and after
// run_jobs(), where the result has been applied and handed on.
TEST(AppState, ConstructionStartsLoopAndFirstScan) {
    AppFixture f;
    f.tunnel->uploads = 4;
    f.tunnel->current.connected = true;
    f.tunnel->current.message = "中继隧道已连通";
    AppConfig config;
    config.username = "bob";
    auto app = f.make(config, /*finish_jobs=*/false);

    EXPECT_EQ(f.host.timer_period, std::chrono::milliseconds(180));
    EXPECT_TRUE(app->is_scanning());
    EXPECT_EQ(app->status_text(), "Scanning shared folders...");
    // The counter starts from the tunnel's present value, 4 here, so uploads made before the
    // window opened are not announced as new.
    EXPECT_EQ(app->seen_upload_count(), 4u);
    EXPECT_TRUE(app->cached_stats().connected);
    EXPECT_EQ(app->username_input().content, "bob");
    EXPECT_TRUE(app->password_input().masked);
    EXPECT_TRUE(app->delete_password_input().masked);
    EXPECT_FALSE(app->search_input().masked);
    EXPECT_EQ(app->search_input().placeholder, "Search files or folders...");
    EXPECT_EQ(app->delete_password_input().placeholder, "Password (min. 6 characters)");
    EXPECT_TRUE(app->list_dirty());
    EXPECT_EQ(app->photo_limit(), 120u);
    EXPECT_EQ(app->tonearm_angle(), -30.0f);
    EXPECT_EQ(app->sort_mode(), SortMode::Recent);
    EXPECT_EQ(app->nav_tab(), NavTab::All);
    EXPECT_TRUE(f.account->calls.empty());  // no token: no profile refresh
    EXPECT_EQ(f.host.jobs.size(), 1u);

    // Setting this after construction is early enough: the scan function reads the fixture when
    // the job runs.
    f.scan_result = {test::item("a.mp3", "M", "audio")};
    f.host.run_jobs();
    EXPECT_FALSE(app->is_scanning());
    EXPECT_EQ(app->status_text(), "1 local items indexed");
    // Applying a scan has two receivers besides the window: the shared index, and the tunnel,
    // which gets one sync.
    EXPECT_EQ(f.shared_index->copy().size(), 1u);
    ASSERT_EQ(f.tunnel->synced.size(), 1u);
    EXPECT_EQ(f.tunnel->synced[0].size(), 1u);
}

// The config has a token but no nickname, so "Alice" can only have come from the profile reply.
// The missing toast is the silent part.
TEST(AppState, StoredTokenRefreshesProfileSilently) {
    AppFixture f;
    AppConfig config;
    config.token = "t0";
    config.server_url = "http://relay";
    auto app = f.make(config);
    EXPECT_EQ(f.account->calls, std::vector<std::string>{"profile http://relay t0"});
    EXPECT_EQ(app->app_config().nickname, "Alice");
    EXPECT_FALSE(app->toast());
}

TEST(AppState, LanguageSwitch) {
    AppFixture f;
    AppConfig config;
    // The stored value is matched without regard to case or surrounding spaces, so " ZH " counts
    // as Chinese and the set_language(true) below finds nothing to change.
    config.language = " ZH ";
    auto app = f.make(config);
    EXPECT_EQ(app->search_input().placeholder, "搜索本地文件名或所在目录...");
    // Taken after start-up, which may ask for redraws of its own.
    const int redraws = f.host.redraws;
    app->set_language(true);  // already Chinese: nothing at all
    EXPECT_EQ(f.host.redraws, redraws);
    EXPECT_TRUE(f.settings->saved.empty());

    app->set_language(false);
    EXPECT_EQ(app->app_config().language, "en");
    ASSERT_EQ(f.settings->saved.size(), 1u);
    EXPECT_EQ(app->password_input().placeholder, "Password (min. 6 characters)");
    EXPECT_EQ(app->delete_password_input().placeholder, "Password (min. 6 characters)");
    EXPECT_EQ(app->nickname_input().placeholder, "Display name (optional)");
    // The status line is written again in the new language, not only the placeholders. The scan
    // returned no items, hence 0.
    EXPECT_EQ(app->status_text(), "0 local items indexed");
    EXPECT_GT(f.host.redraws, redraws);

    // The failure concerns the store alone: the language held in memory and the visible texts
    // change regardless.
    f.settings->fail = true;  // a failed save still switches
    app->set_language(true);
    EXPECT_EQ(app->app_config().language, "zh");
    EXPECT_EQ(app->status_text(), "共 0 个本地资源");
    EXPECT_EQ(app->delete_password_input().placeholder, "请输入密码 (至少6位)");
}

TEST(AppState, SearchUpdateTrimsMarksAndScrolls) {
    AppFixture f;
    auto app = f.make();
    // Builds the lists first, so the dirty mark checked below can be put down to the typed text
    // and not to start-up.
    app->rebuild_lists();
    app->text_field(TextField::Search).replace_text_in_range(std::nullopt, "  abc ");
    EXPECT_EQ(app->search_query(), "abc");
    EXPECT_TRUE(app->list_dirty());
    EXPECT_EQ(f.host.scrolls_to_top, 1);
}

// The limit is exclusive: a toast aged 3000 ms stays and one aged 3001 ms goes, with exactly one
// redraw for its removal. In the second half "one" would be 4000 ms old at the tick, but "two"
// replaced it and is 2000 ms old, so it is still shown.
TEST(AppState, ToastKeptAtExactlyThreeSecondsGoneAfter) {
    AppFixture f;
    auto app = f.make();
    app->show_toast("hello");
    f.clock->advance(std::chrono::milliseconds(3000));
    app->refresh_tick();
    EXPECT_TRUE(app->toast());
    f.clock->advance(std::chrono::milliseconds(1));
    const int redraws = f.host.redraws;
    app->refresh_tick();
    EXPECT_FALSE(app->toast());
    EXPECT_EQ(f.host.redraws, redraws + 1);
    // A newer toast restarts the clock.
    app->show_toast("one");
    f.clock->advance(std::chrono::milliseconds(2000));
    app->show_toast("two");
    f.clock->advance(std::chrono::milliseconds(2000));
    app->refresh_tick();
    ASSERT_TRUE(app->toast());
    EXPECT_EQ(app->toast()->message, "two");
}

// One change to the tunnel or the engine between two ticks, and whether the second tick must ask
// for a redraw.
struct TickCase {
    const char* name;
    std::function<void(test::FakeTunnel&, test::FakePlayback&)> change;
    bool redraw;
};

// GoogleTest prints parameters through this function. Without it a failure would show the struct
// as raw bytes instead of the case name.
void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class RefreshTickTable : public ::testing::TestWithParam<TickCase> {};

TEST_P(RefreshTickTable, RedrawOnlyOnWatchedChanges) {
    AppFixture f;
    auto app = f.make();
    // Takes in whatever differs from the window's starting values, so the next tick sees just the
    // case's change.
    app->refresh_tick();  // settle
    const int before = f.host.redraws;
    GetParam().change(*f.tunnel, *f.audio);
    app->refresh_tick();
    EXPECT_EQ(f.host.redraws > before, GetParam().redraw);
    const int after = f.host.redraws;
    app->refresh_tick();  // nothing new: no redraw
    EXPECT_EQ(f.host.redraws, after);
}

// Heartbeat time, retry count and status word can change without a redraw; a change in connection,
// message, last error, latency or playback revision needs one. When a field is added to the
// watched set, its case belongs here. The generated test names must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshTickTable,
    ::testing::Values(
        TickCase{"Nothing", [](auto&, auto&) {}, false},
        TickCase{"HeartbeatOnly", [](auto& t, auto&) { t.current.last_heartbeat = "10:00:00"; }, false},
        TickCase{"RetriesOnly", [](auto& t, auto&) { t.current.reconnect_attempts = 3; }, false},
        TickCase{"StatusWordOnly", [](auto& t, auto&) { t.current.status = "reconnecting"; }, false},
        TickCase{"Connected", [](auto& t, auto&) { t.current.connected = true; }, true},
        TickCase{"Message", [](auto& t, auto&) { t.current.message = "x"; }, true},
        TickCase{"LastError", [](auto& t, auto&) { t.current.last_error = "boom"; }, true},
        TickCase{"Latency", [](auto& t, auto&) { t.current.latency_ms = 12; }, true},
        TickCase{"PlaybackRevision", [](auto&, auto& a) { a.snap.revision = 9; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The refresh hangs on the step from disconnected to connected as seen by two successive ticks, so
// the test ticks once while disconnected before each reconnect. Without that tick the window would
// see no edge. The calls go 0 without a token, 1 after the first reconnect, still 1 while
// connected, 2 after the next.
TEST(AppState, ConnectEdgeRefreshesProfileOnlyWithToken) {
    AppFixture f;
    auto app = f.make();
    f.tunnel->current.connected = true;
    app->refresh_tick();
    f.host.run_jobs();
    EXPECT_TRUE(f.account->calls.empty());

    LarkhomeAppTestAccess::app_config(*app).token = "tok";  // signed in elsewhere
    f.tunnel->current.connected = false;
    app->refresh_tick();
    f.tunnel->current.connected = true;
    app->refresh_tick();
    f.host.run_jobs();
    EXPECT_EQ(f.account->calls.size(), 1u);
    app->refresh_tick();  // still connected: no new edge
    f.host.run_jobs();
    EXPECT_EQ(f.account->calls.size(), 1u);
    f.tunnel->current.connected = false;
    app->refresh_tick();
    f.tunnel->current.connected = true;
    app->refresh_tick();  // every reconnect refreshes again
    f.host.run_jobs();
    EXPECT_EQ(f.account->calls.size(), 2u);
}

TEST(AppState, UploadCounterToastsAndRescans) {
    AppFixture f;
    auto app = f.make();
    // Start-up has already scanned once, so later counts are compared with this value.
    const int scans = f.scans;
    f.tunnel->uploads = 1;
    f.tunnel->last_upload = "/home/u/Larkhome/images/pic.jpg";
    app->refresh_tick();
    ASSERT_TRUE(app->toast());
    EXPECT_EQ(app->toast()->message, "Saved upload from phone: pic.jpg");
    f.host.run_jobs();
    EXPECT_EQ(f.scans, scans + 1);

    // A counter change with no stored path: rescan, no toast.
    LarkhomeAppTestAccess::toast(*app).reset();
    // The first tick took the stored path, so the tunnel now gives nullopt although its counter
    // has moved from 1 to 2. The rescan depends on the counter, the toast on the path.
    f.tunnel->uploads = 2;
    app->refresh_tick();
    EXPECT_FALSE(app->toast());
    f.host.run_jobs();
    EXPECT_EQ(f.scans, scans + 2);
}

// The last path component is used, with a trailing slash ignored. Where there is no usable name,
// as for "/", for ".." or for a name that is not valid UTF-8 (byte 0xFF), the fallback is "file".
TEST(AppState, UploadFileNames) {
    EXPECT_EQ(upload_file_name("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(upload_file_name("/a/b/"), "b");
    EXPECT_EQ(upload_file_name("/"), "file");
    EXPECT_EQ(upload_file_name("/a/.."), "file");
    EXPECT_EQ(upload_file_name("/a/\xFF.jpg"), "file");
    EXPECT_EQ(upload_file_name("plain"), "plain");
}

TEST(AppState, LoopEndsWhenWindowObjectIsGone) {
    AppFixture f;
    auto app = f.make();
    // A copy of the tick, called after the window object is destroyed. It must not own the window:
    // if it did, reset() would not end the object's life and the loop would go on.
    auto tick = f.host.timer;
    EXPECT_TRUE(tick());
    app.reset();
    EXPECT_FALSE(tick());
}

TEST(AppState, ListRebuildFillsCachesAndCounts) {
    AppFixture f;
    f.scan_result = {test::item("a.mp3", "M", "audio"), test::item("b.jpg", "P", "image"),
                     test::item("c.mp4", "M", "video")};
    auto app = f.make();
    app->select_nav_tab(NavTab::Folders);
    app->rebuild_lists_if_dirty();
    EXPECT_FALSE(app->list_dirty());
    EXPECT_TRUE(app->filtered_cache()->empty());
    // In order: 3 items, 2 folders (M and P), 1 audio, 1 video, 1 image and 0 others. The counts
    // cover the whole library even though the Folders tab lists nothing.
    EXPECT_EQ(app->nav_counts(), (NavCounts{3, 2, 1, 1, 1, 0}));
    app->select_nav_tab(NavTab::All);
    // This list was built for the Folders tab, so it is empty. The rebuild must put a new list in
    // its place rather than fill this one, or a view still drawing it would see it change.
    auto held = app->filtered_cache();  // a view may hold the old list while the next one is built
    app->rebuild_lists();
    EXPECT_TRUE(held->empty());
    EXPECT_EQ(app->filtered_cache()->size(), 3u);
    EXPECT_EQ(app->audio_cache()->size(), 1u);
    EXPECT_EQ(app->image_cache()->size(), 1u);
}

}  // namespace
}  // namespace larkhome::app
