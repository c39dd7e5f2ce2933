/*
 * Stands in for what the window object depends on, so a test decides when work happens and what
 * the outside world answers. Background jobs, the timer tick and the picker's callback are stored
 * instead of run; the test calls them later on its own thread. AppFixture holds the fakes and
 * passes them through deps() into LarkhomeApp, keeping its own handle on them, so a test can
 * change a reply or read recorded calls while the window lives. Several wired-in functions read
 * the fixture when they are called, not when it is built. The fixture must therefore outlive the
 * window object and stay at one address.
 */
#pragma once
// Fakes for LarkhomeApp's interfaces: a host whose jobs and timers the test runs by hand, a
// tunnel and an engine that record commands, a clock the test moves, a settings store and an
// account service that count calls.
#include "app/larkhome_app.h"
#include "app_test_access.h"
#include "larkhome/testing/files.h"

#include <deque>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace larkhome::app::test {

using namespace std::chrono_literals;

class FakeHost : public AppHost {
public:
    void request_redraw() override { ++redraws; }
    // Queues the job without running it, so a test can look at the state between the start of an
    // action and its result.
    void run_background(std::function<ApplyStep()> work) override { jobs.push_back(std::move(work)); }
    // Keeps the tick for the test to call; no time passes by itself. A second start replaces the
    // first tick and period.
    void start_timer(std::chrono::milliseconds period, std::function<bool()> tick) override {
        timer_period = period;
        timer = std::move(tick);
    }
    // The callback waits in `picker_done`: the test calls it with a path for a chosen folder or
    // with nullopt for a cancelled dialog.
    void pick_folder(const std::string& prompt,
                     std::function<void(std::optional<std::filesystem::path>)> done) override {
        picker_prompt = prompt;
        picker_done = std::move(done);
    }
    [[nodiscard]] bool text_input_focused() const override { return input_focused; }
    void scroll_list_to_top() override { ++scrolls_to_top; }
    Result<void> reveal_in_file_manager(const std::filesystem::path& path) override {
        // Recorded before the error check, so a reveal that fails is listed too.
        revealed.push_back(path);
        if (!reveal_error.empty()) return Error{reveal_error};
        return {};
    }
    // Two outcomes can be played here: the value returned at once, and a later failure through the
    // stored reporter. `opened` and `opener_failed` grow together, so the reporter for opened[i]
    // is opener_failed[i].
    platform::OpenOutcome open_with_default_app(const std::filesystem::path& path,
                                                std::function<void(std::string)> on_failed) override {
        opened.push_back(path);
        opener_failed.push_back(std::move(on_failed));
        return open_outcome;
    }

    // Runs every queued job (work, then its apply step), including jobs those steps start.
    std::size_t run_jobs() {
        // Counts jobs, not steps: one queued job whose apply step queues a second gives 2. A job
        // that queues a new one on each run would keep this loop from ending.
        std::size_t n = 0;
        while (!jobs.empty()) {
            // The job leaves the queue before it runs, so whatever its work or apply step adds
            // lands behind the jobs already waiting, and a nested look at `jobs` does not find the
            // running one.
            auto work = std::move(jobs.front());
            jobs.pop_front();
            auto apply = work();
            // Work may hand back an empty step when there is nothing to apply; calling an empty
            // std::function would throw.
            if (apply) apply();
            ++n;
        }
        return n;
    }
    // Runs the work of the first job only; the apply step is returned for the test to run later.
    ApplyStep run_work_of_first_job() {
        // A job must be queued, since front() on an empty deque is undefined. Holding back the
        // step lets a test change the window between the work and its result. Check the returned
        // step before calling it, as it may be empty.
        auto work = std::move(jobs.front());
        jobs.pop_front();
        return work();
    }

    int redraws = 0;
    int scrolls_to_top = 0;
    bool input_focused = false;
    std::deque<std::function<ApplyStep()>> jobs;
    std::chrono::milliseconds timer_period{0};
    std::function<bool()> timer;
    std::string picker_prompt;
    std::function<void(std::optional<std::filesystem::path>)> picker_done;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::filesystem::path> opened;
    // The reporter each open was given, for the test to call as a failing opener would.
    std::vector<std::function<void(std::string)>> opener_failed;
    std::string reveal_error;
    platform::OpenOutcome open_outcome;
};

class FakeTunnel : public TunnelPort {
public:
    [[nodiscard]] tunnel::TunnelStats stats() const override { return current; }
    [[nodiscard]] std::uint64_t upload_count() const override { return uploads; }
    std::optional<std::string> take_last_upload_path() override {
        auto p = std::move(last_upload);
        // Moving from an optional leaves it engaged with a moved-from string. Without this reset
        // the next call would return a value again instead of nullopt.
        last_upload.reset();
        return p;
    }
    void reconnect_now() override { ++reconnects; }
    // Appends the whole list per call, so synced.size() is the number of syncs and
    // synced[0].size() the number of items in the first.
    void sync_resources(std::vector<ResourceItem> items) override { synced.push_back(std::move(items)); }
    void update_credentials(tunnel::Credentials c) override { credentials.push_back(std::move(c)); }

    tunnel::TunnelStats current;
    std::uint64_t uploads = 0;
    std::optional<std::string> last_upload;
    int reconnects = 0;
    std::vector<std::vector<ResourceItem>> synced;
    std::vector<tunnel::Credentials> credentials;
};

class FakePlayback : public PlaybackPort {
public:
    [[nodiscard]] audio::AudioSnapshot snapshot() const override { return snap; }
    // Read from the same snapshot that snapshot() returns, so setting snap.revision changes both.
    // The commands below leave it alone: a test that wants a change noticed must raise it itself.
    [[nodiscard]] std::uint64_t revision() const override { return snap.revision; }
    void play_queue(std::vector<ResourceItem> items, std::size_t start) override {
        // The text is built before `items` is moved away, because the size would be lost
        // afterwards. Three items started at the second read "play_queue 3 1"; the start index is
        // recorded unchecked.
        calls.push_back("play_queue " + std::to_string(items.size()) + " " + std::to_string(start));
        queued = std::move(items);
    }
    void play_index(std::size_t i) override { calls.push_back("play_index " + std::to_string(i)); }
    void toggle_play_pause() override { calls.push_back("toggle_play_pause"); }
    void next() override { calls.push_back("next"); }
    void prev() override { calls.push_back("prev"); }
    // std::to_string prints six decimals, so seek_to(1.5) is recorded as "seek_to 1.500000".
    // Expected strings for the seek and volume calls need the same form.
    void seek_to(double s) override { calls.push_back("seek_to " + std::to_string(s)); }
    void seek_relative(double s) override { calls.push_back("seek_relative " + std::to_string(s)); }
    void set_volume(float v) override { calls.push_back("set_volume " + std::to_string(v)); }
    void adjust_volume(float s) override { calls.push_back("adjust_volume " + std::to_string(s)); }
    void toggle_mute() override {
        calls.push_back("toggle_mute");
        snap.muted = !snap.muted;  // as the engine reports right after the press
    }
    void toggle_shuffle() override { calls.push_back("toggle_shuffle"); }
    void toggle_loop() override { calls.push_back("toggle_loop"); }

    audio::AudioSnapshot snap;
    std::vector<std::string> calls;
    std::vector<ResourceItem> queued;
};

class FakeClock : public Clock {
public:
    [[nodiscard]] TimePoint now() const override { return t; }
    void advance(std::chrono::milliseconds d) { t += d; }
    // Starts one hour past the clock's epoch, so the current time differs from a
    // default-constructed time point. It moves only when the test moves it.
    TimePoint t{std::chrono::hours(1)};
};

class FakeSettings : public SettingsStore {
public:
    Result<void> save(const AppConfig& config) override {
        // Recorded before the failure check: `saved` counts attempts, including those answered
        // with an error.
        saved.push_back(config);
        if (fail) return Error{"disk full"};
        return {};
    }
    std::vector<AppConfig> saved;
    bool fail = false;
};

class FakeAccount : public account::AccountApi {
public:
    Result<account::AuthResponse> login(const std::string& base, const std::string& u,
                                        const std::string& p) override {
        calls.push_back("login " + base + " " + u + " " + p);
        return auth_reply;
    }
    Result<account::AuthResponse> register_account(const std::string& base, const std::string& u,
                                                   const std::string& p, const std::string& n) override {
        calls.push_back("register " + base + " " + u + " " + p + " " + n);
        return auth_reply;
    }
    Result<account::AuthUser> fetch_profile(const std::string& base, const std::string& t) override {
        calls.push_back("profile " + base + " " + t);
        return profile_reply;
    }
    Result<void> delete_account(const std::string& base, const std::string& t,
                                const std::string& p) override {
        // The brackets make an empty token visible: it is recorded as "[]" instead of vanishing
        // between two spaces.
        calls.push_back("delete " + base + " [" + t + "] " + p);
        return delete_reply;
    }

    std::vector<std::string> calls;
    // Sign-in succeeds unless a test replaces this reply. The user matches the one in
    // `profile_reply`, so a profile refresh after sign-in brings the same data.
    Result<account::AuthResponse> auth_reply = account::AuthResponse{"tok-1", {7, "uid-7", "alice", "Alice"}};
    Result<account::AuthUser> profile_reply = account::AuthUser{7, "uid-7", "alice", "Alice"};
    Result<void> delete_reply;
};

inline ResourceItem item(std::string name, std::string folder, std::string type, std::uint64_t size = 0,
                         std::string path = {}) {
    ResourceItem r;
    // Must come before `name` is moved on the next line. Two items with the same name get the same
    // id, so tests that need to tell them apart set the id themselves.
    r.id = "res_" + name;
    r.name = std::move(name);
    r.folder = std::move(folder);
    r.type = std::move(type);
    r.size = size;
    // Uses r.name because the parameter has been moved from by now. With no path given, "a.mp3"
    // gets "/nowhere/a.mp3".
    r.path = path.empty() ? "/nowhere/" + r.name : std::move(path);
    return r;
}

// A window object on fakes, with a sandbox in a temporary folder and a scanner that returns
// `scan_result` (and counts its runs).
struct AppFixture {
    // Declared first, so it is destroyed last, after the members that may still use paths inside
    // the folder.
    larkhome::testing::TempDir dir{"lh-app-test"};
    FakeHost host;
    std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
    std::shared_ptr<FakePlayback> audio = std::make_shared<FakePlayback>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    std::shared_ptr<account::AccountApi> real_account;  // used instead of the fake when set
    std::shared_ptr<tunnel::SharedIndex> shared_index = std::make_shared<tunnel::SharedIndex>();
    std::shared_ptr<SandboxManager> sandbox;
    std::vector<ResourceItem> scan_result;
    int scans = 0;
    std::string scan_error;  // not empty: the scan throws this
    // Called through the fixture, so a test can swap this function even after the window object is
    // built.
    std::function<Result<LocalServerState>(const std::string&)> local_server = [](const std::string&) {
        return Result<LocalServerState>(LocalServerState::NotLocal);
    };
    bool local_server_answers = false;  // what the probe of the local relay says
    int local_server_probes = 0;

    AppDeps deps() {
        platform::Folders folders = platform::Folders::system();
        // Puts the home folder inside the temporary one, so paths built from it stay out of the
        // home of the user running the tests.
        folders.home = dir.path() / "home";
        std::filesystem::create_directories(*folders.home);
        // Made on the first call and reused, so a second window built from the same fixture shares
        // the sandbox. A test may also set its own beforehand.
        if (!sandbox) {
            auto made = SandboxManager::init_with_root(dir.path() / "Larkhome", {}, folders);
            sandbox = *made;
        }
        AppDeps d;
        // A plain pointer to a member: the host goes away with the fixture, so the window object
        // has to be gone by then.
        d.host = &host;
        d.tunnel = tunnel;
        d.audio = audio;
        d.clock = clock;
        d.settings = settings;
        // Chosen here, once. Setting `real_account` after this call has no effect on a window
        // already built.
        d.account = real_account ? real_account : account;
        d.sandbox = sandbox;
        d.shared_index = shared_index;
        d.start_local_server = [this](const std::string& url) { return local_server(url); };
        d.local_server_answers = [this](const std::string&) {
            ++local_server_probes;
            return local_server_answers;
        };
        d.scan = [this](const std::vector<std::string>&, std::uint64_t, const std::string&,
                        std::chrono::nanoseconds) {
            // Counted before the throw, so a failed scan counts as a run as well.
            ++scans;
            if (!scan_error.empty()) throw std::runtime_error(scan_error);
            return scan_result;
        };
        d.folders = folders;
        return d;
    }

    // Builds the window object and finishes its start-up jobs (first scan, profile refresh).
    std::shared_ptr<LarkhomeApp> make(AppConfig config = {}, bool finish_jobs = true) {
        auto app = LarkhomeApp::create(std::move(config), deps());
        // With `finish_jobs` false the first scan stays queued, which lets a test see the window
        // as it is before any result arrives.
        if (finish_jobs) host.run_jobs();
        return app;
    }
};

}  // namespace larkhome::app::test
