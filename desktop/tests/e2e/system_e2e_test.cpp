// The whole system end to end: the real larkhome_tovu under its own Xvfb with a throw-away
// HOME and a shared folder of fixture files, driven through its test entry (the real widgets:
// presses, typing, Enter). It starts its own relay child from the settings page, signs up
// through the sign-in dialog, connects its tunnel (the settings page shows it), serves a phone
// (an HTTP client here) the catalogue, a byte range and a byte-exact download through the
// relay, receives an upload that shows in the library with its toast, deletes the account
// through its dialog and closes, leaving no child process.
#include "config.h"
#include "e2e_util.h"
#include "larkhome/common/json.h"
#include "larkhome/testing/files.h"
#include "larkhome/testing/http_client.h"

#include <poll.h>

#include <random>

namespace larkhome {
namespace {

using namespace e2e;
using testing::TempDir;

// ---- the phone ------------------------------------------------------------------------------

using Reply = larkhome::testing::HttpResponse;

Reply call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
           const std::string& body = "", const std::string& content_type = "application/json",
           const std::string& range = "") {
    try {
        larkhome::testing::HeaderList headers;
        if (!range.empty()) headers.emplace_back("Range", range);
        return larkhome::testing::phone_request(port, method, target, token, body, content_type, headers);
    } catch (const std::exception&) {
        return Reply{};  // not reachable (yet)
    }
}

std::string login_body(const std::string& user, const std::string& password) {
    return json::Json{{"username", user}, {"password", password}}.dump();
}

// ---- the program's test entry ------------------------------------------------------------------

class Driver {
public:
    Driver(int to_app, int from_app) : out_(to_app), in_(from_app) {}
    ~Driver() {
        ::close(out_);
        ::close(in_);
    }
    // One command; its answer line, or "" when none came in time.
    std::string ask(const std::string& command, std::chrono::milliseconds limit = 15s) {
        const std::string line = command + "\n";
        if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (const auto at = buf_.find('\n'); at != std::string::npos) {
                std::string reply = buf_.substr(0, at);
                buf_.erase(0, at + 1);
                return reply;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void press(const std::string& id) { EXPECT_EQ(ask("press " + id), "ok") << id; }
    void type(const std::string& text) { EXPECT_EQ(ask("type " + text), "ok"); }
    bool shown(const std::string& id) { return ask("shown " + id) == "ok 1"; }
    std::string text(const std::string& id) {
        const std::string r = ask("text " + id);
        return r.rfind("ok ", 0) == 0 ? r.substr(3) : "";
    }

private:
    int out_, in_;
    std::string buf_;
};

// The settings file as the program last saved it (defaults when it does not read).
AppConfig saved_settings(const fs::path& file) {
    auto decoded = config::decode(testing::read_file(file));
    return decoded ? decoded.value() : AppConfig{};
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string id_of(const json::Json& items, const std::string& name) {
    if (!items.is_array()) return "";
    for (const auto& item : items)
        if (item.value("name", "") == name) return item.value("id", "");
    return "";
}

TEST(SystemEndToEnd, SignUpTunnelPhoneStreamsUploadAndAccountDeletionThroughTheWindow) {
    const auto xvfb_program = find_program("Xvfb");
    if (!xvfb_program) GTEST_SKIP() << "Xvfb is needed";
    Xvfb xvfb(*xvfb_program);
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";

    TempDir home("lh-system-e2e");
    const std::uint16_t port = free_port();
    const fs::path shared = home / "Shared Media";
    const std::string blob = random_bytes(300'000);
    testing::write_file(shared / "field recording.bin", blob);
    testing::write_file(shared / "notes.txt", "fixture notes\n");
    const fs::path settings = home / ".larkhome" / config::kConfigFileName;
    testing::write_file(settings, json::Json{{"server_url", "http://127.0.0.1:" + std::to_string(port)},
                                             {"language", "en"},
                                             {"device_name", "E2E Desk"},
                                             {"shared_folders", json::Json::array({shared.string()})}}
                                      .dump());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);

    int to_app[2], from_app[2];
    ASSERT_EQ(::pipe2(to_app, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_app, O_CLOEXEC), 0);
    const fs::path log = home / "tovu.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.program = LARKHOME_TOVU_PATH;
    options.env = {{"HOME", home.path().string()},     {"DISPLAY", xvfb.display()},
                   {"QT_QPA_PLATFORM", "xcb"},         {"XDG_RUNTIME_DIR", (home / "run").string()},
                   {"SDL_AUDIODRIVER", "dummy"},       {"LARKHOME_UI_DRIVER", "stdio"},
                   {"no_proxy", "127.0.0.1,localhost"}};
    options.working_dir = home.path();
    options.stdin_fd = to_app[0];
    options.stdout_fd = from_app[1];
    options.stderr_fd = log_fd;
    auto spawned = platform::ChildProcess::spawn(options);
    ::close(to_app[0]);
    ::close(from_app[1]);
    ::close(log_fd);
    ASSERT_TRUE(spawned) << spawned.error();
    platform::ChildProcess app = std::move(spawned).value();
    struct Reaper {
        platform::ChildProcess& app;
        ~Reaper() { app.kill_and_reap(); }
    } reaper{app};
    Driver ui(to_app[1], from_app[0]);
    auto log_text = [&] { return testing::read_file(log); };

    ASSERT_TRUE(wait_until([&] { return ui.shown("larkhome-root"); }, 30s)) << log_text();

    // No account yet, so nothing started the relay: the settings page offers it.
    ui.press("nav-Status");
    ASSERT_TRUE(wait_until([&] { return ui.shown("btn-start-local-server"); }, 10s)) << log_text();
    EXPECT_EQ(ui.text("settings-account-title"), "Not signed in");
    ui.press("btn-start-local-server");
    std::vector<pid_t> relays;
    ASSERT_TRUE(wait_until(
        [&] {
            relays = children_named(app.pid(), "larkhome-server");
            return !relays.empty() && call(port, "GET", "/api/health", "").status == 200;
        },
        30s))
        << log_text();

    // Sign up through the dialog; Enter in the password field submits.
    ui.press("btn-open-auth");
    ASSERT_TRUE(ui.shown("auth-modal-backdrop"));
    ui.press("tab-register");
    ui.press("auth-username");
    ui.type("e2e-user");
    ui.press("auth-nickname");
    ui.type("端到端");
    ui.press("auth-password");
    ui.type("secret-123");
    EXPECT_EQ(ui.ask("key Return"), "ok");
    ASSERT_TRUE(wait_until([&] { return !ui.shown("auth-modal-backdrop"); }, 20s))
        << ui.text("auth-error") << "\n"
        << log_text();
    EXPECT_EQ(ui.text("settings-account-title"), "Signed in as 端到端 (@e2e-user)");
    const AppConfig stored = saved_settings(settings);
    EXPECT_FALSE(stored.token.empty());

    // The tunnel connects: the page drops the start button and the diagnostics.
    ASSERT_TRUE(wait_until(
        [&] { return !ui.shown("btn-start-local-server") && !ui.shown("settings-tunnel-diagnostics"); }, 30s))
        << ui.text("settings-relay-card") << "\n"
        << log_text();
    EXPECT_NE(ui.text("settings-tunnel-metrics").find("Latency:"), std::string::npos);

    // The phone signs in and reaches the files through the relay.
    const Reply phone_login =
        call(port, "POST", "/api/v1/auth/login", "", login_body("e2e-user", "secret-123"));
    ASSERT_EQ(phone_login.status, 200) << phone_login.body;
    const std::string token = phone_login.json().value("token", "");
    ASSERT_FALSE(token.empty()) << phone_login.body;
    json::Json items;
    ASSERT_TRUE(wait_until(
        [&] {
            items = call(port, "GET", "/api/v1/resources?page_size=500", token).json();
            items = items.is_object() && items.contains("items") ? items["items"] : json::Json();
            return !id_of(items, "field recording.bin").empty() && !id_of(items, "notes.txt").empty();
        },
        30s))
        << items.dump();
    const std::string id = id_of(items, "field recording.bin");
    const Reply range =
        call(port, "GET", "/api/v1/resources/" + id + "/stream", token, "", "", "bytes=1000-4999");
    EXPECT_EQ(range.status, 206);
    EXPECT_TRUE(range.body == blob.substr(1000, 4000));
    const Reply download = call(port, "GET", "/api/v1/resources/" + id + "/download", token);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == blob) << "download of " << download.body.size() << " bytes differs";

    // An upload from the phone lands in the library with its toast.
    // The sidebar's count of documents, the last part of "Documents & Files|N".
    auto files_count = [&] {
        const std::string t = ui.text("nav-Files");
        return t.substr(t.rfind('|') + 1);
    };
    const std::string before = files_count();
    const std::string boundary = "----larkhome-system-e2e";
    const std::string body =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"from phone.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nhello from the phone\r\n--" +
        boundary + "--\r\n";
    const Reply upload = call(port, "POST", "/api/v1/resources/upload", token, body,
                              "multipart/form-data; boundary=" + boundary);
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_TRUE(
        wait_until([&] { return ui.text("toast") == "Saved upload from phone: from phone.txt"; }, 15s))
        << ui.text("toast");
    EXPECT_TRUE(wait_until([&] { return files_count() == std::to_string(std::stoi(before) + 1); }, 20s))
        << before << " before, now " << files_count();
    // The relay has the new row once the desktop's catalogue sync after the rescan is stored,
    // which may be a moment after the window shows it.
    EXPECT_TRUE(wait_until(
        [&] {
            const json::Json listed = call(port, "GET", "/api/v1/resources?page_size=500", token).json();
            return listed.is_object() && listed.contains("items") &&
                   !id_of(listed["items"], "from phone.txt").empty();
        },
        15s));

    // The account goes through its dialog; the relay refuses the phone afterwards.
    ui.press("nav-Status");
    ui.press("btn-delete-account");
    ASSERT_TRUE(ui.shown("delete-account-overlay"));
    ui.press("delete-password");
    ui.type("secret-123");
    ui.press("btn-delete-confirm");
    ASSERT_TRUE(wait_until([&] { return !ui.shown("delete-account-overlay"); }, 20s))
        << ui.text("delete-error") << "\n"
        << log_text();
    EXPECT_EQ(ui.text("settings-account-title"), "Not signed in");
    EXPECT_TRUE(saved_settings(settings).token.empty());
    EXPECT_EQ(call(port, "POST", "/api/v1/auth/login", "", login_body("e2e-user", "secret-123")).status, 401);

    // Closing the window ends the program and its relay child.
    EXPECT_EQ(ui.ask("close"), "ok");
    auto ended = app.wait_for(30s);
    ASSERT_TRUE(ended && ended->has_value()) << "no exit after close\n" << log_text();
    EXPECT_TRUE(ended->value().success()) << ended->value().describe() << "\n" << log_text();
    for (pid_t relay : relays)
        EXPECT_FALSE(process_alive(relay)) << "relay child " << relay << " left running";
}

}  // namespace
}  // namespace larkhome
