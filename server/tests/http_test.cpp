// The real larkhome-server process on a loopback port: accounts, the guard,
// catalogue and device queries, start-up and logging.
#include "larkhome/common/json.h"
#include "tokens/jwt.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>

using larkhome::json::Json;
using larkhome::test::DbKind;
using larkhome::test::HeaderList;
using larkhome::test::HttpResponse;
using larkhome::test::Request;
using larkhome::test::ServerProcess;
using larkhome::test::TempDir;
using larkhome::test::TestDatabase;
namespace tokens = larkhome::server::tokens;

namespace {

// This value goes to the server as JWT_SECRET and is also used by the tests to sign and parse
// tokens. Both sides must share it, or a token made here would be refused for its signature before
// its age or its account is looked at.
const std::string kSecret = "relay-test-signing-key-0123456789abcdef";

// Several tests walk the parsed object and compare its keys with a list that is not alphabetical,
// so they rely on Json keeping the order of the text.
Json Body(const HttpResponse& r) { return Json::parse(r.body); }
// An object without an "error" member gives an empty string, so a missing message shows up as a
// failed comparison with the expected text.
std::string ErrorOf(const HttpResponse& r) { return Body(r).value("error", std::string()); }
HeaderList Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
// Whole seconds on the system clock, the unit in which the tokens' times are passed to the token
// functions.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// GoogleTest builds a new fixture object for each test and each parameter value, so every run has
// its own work folder, database object and server process. A test may therefore register fixed
// names such as "alice" without minding the others.
class RelayTest : public ::testing::TestWithParam<DbKind> {
protected:
    // The order matters: the server's environment comes from the database object, so that must
    // exist first, and the secret must be added before the process starts because it is passed in
    // at launch.
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>(GetParam());
        LARKHOME_REQUIRE_DB(*db_);
        auto env = db_->ServerEnv();
        env.emplace_back("JWT_SECRET", kSecret);
        server_ = std::make_unique<ServerProcess>(work_.path(), env);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends requests
        // to a server that never came up. The server's stderr is printed to show why.
        ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
    }

    HttpResponse Get(const std::string& target, const HeaderList& h = {}) {
        return Request(server_->port(), "GET", target, "", h);
    }
    HttpResponse Post(const std::string& target, const std::string& body, const HeaderList& h = {}) {
        return Request(server_->port(), "POST", target, body, h);
    }
    // Unlike Get, this takes a body, because deleting an account needs the password in the
    // request. Device calls pass an empty one.
    HttpResponse Delete(const std::string& target, const std::string& body, const HeaderList& h = {}) {
        return Request(server_->port(), "DELETE", target, body, h);
    }
    // Registers and returns {token, account id}.
    std::pair<std::string, std::uint64_t> Register(const std::string& name,
                                                   const std::string& password = "secret1") {
        auto r = Post("/api/v1/auth/register", Json{{"username", name}, {"password", password}}.dump());
        // EXPECT is used because the fatal ASSERT macros return without a value and do not compile
        // in a function that returns one. After a refused registration the code therefore goes on
        // to read the token.
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = Body(r);
        return {j["token"].get<std::string>(), j["user"]["id"].get<std::uint64_t>()};
    }

    // Members are destroyed in reverse order, so the server object goes first, then the database,
    // then the folder the server worked in. Reordering these fields would take the folder or the
    // database away from a server object that still exists.
    TempDir work_;
    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<ServerProcess> server_;
};

}  // namespace

TEST_P(RelayTest, HealthNotFoundAndCrossOrigin) {
    auto health = Get("/api/health");
    EXPECT_EQ(health.status, 200);
    // The whole body is compared as text, so the order of the keys and the absence of spaces are
    // part of the contract.
    EXPECT_EQ(health.body, R"({"status":"ok","service":"Larkhome Server","version":"1.0.0"})");

    // No token is sent, so an unknown path must answer 404 and not the guard's 401. The second
    // path shows that a trailing slash is not folded into /api/v1/auth/me, and the third that
    // extra segments do not match a resource id.
    for (const char* path : {"/nope", "/api/v1/auth/me/", "/api/v1/resources/a/b/c"}) {
        auto r = Get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found");
    }
    // A known path with a method it does not serve is also 404, not 405.
    EXPECT_EQ(Request(server_->port(), "PUT", "/api/health").status, 404);

    // Preflight to a guarded route without a token: 204, not 401.
    auto pre = Request(server_->port(), "OPTIONS", "/api/v1/resources", "",
                       {{"Origin", "http://phone.app"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
    EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "Origin,Content-Type,Accept,Authorization,Range");
    // The header counts seconds: 43200 / 3600 lets a browser keep the preflight answer for 12
    // hours.
    EXPECT_EQ(pre.header("access-control-max-age"), "43200");

    // A refusal must carry the cross-origin headers too. Without them a browser hides the 401 from
    // the page, which could then not tell a missing login from a network failure.
    auto cross = Get("/api/v1/resources", {{"Origin", "http://phone.app"}});
    EXPECT_EQ(cross.status, 401);
    EXPECT_EQ(cross.header("access-control-allow-origin"), "*");
    EXPECT_EQ(cross.header("access-control-expose-headers"),
              "Content-Length,Content-Range,Accept-Ranges,Content-Disposition");
    // An Origin equal to the server's own address and port is not cross-origin, so the header must
    // be absent even though an Origin was sent.
    auto same = Get("/api/health", {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}});
    EXPECT_FALSE(same.has("access-control-allow-origin"));
}

TEST_P(RelayTest, AccountFlow) {
    // The spaces and the empty nickname are deliberate: the name is trimmed before it is stored,
    // and an empty nickname takes the trimmed name, so both come back as "alice".
    auto reg =
        Post("/api/v1/auth/register", R"({"username":"  alice  ","password":"secret1","nickname":""})");
    ASSERT_EQ(reg.status, 200) << reg.body;
    auto j = Body(reg);
    const std::string token = j["token"];
    const Json& user = j["user"];
    std::vector<std::string> keys;
    // Collects the keys in the order they were sent. The comparison fails on a missing, an added
    // or a moved key, so no unexpected field can appear in the user object unnoticed.
    for (auto it = user.begin(); it != user.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "account_uid", "username", "nickname", "created_at",
                                              "relay_url"}));
    EXPECT_EQ(user["username"], "alice");
    EXPECT_EQ(user["nickname"], "alice");
    // Unset PUBLIC_BASE_URL: the relay's own address, on the port it listens on.
    EXPECT_EQ(user["relay_url"], "http://127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_FALSE(user["account_uid"].get<std::string>().empty());
    // Parsing with the test's own copy of the key proves that the server signed with JWT_SECRET,
    // and the claim must name the same account as the response body.
    auto claims = tokens::ParseTokenWith(token, kSecret, NowSeconds());
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->UserID, user["id"].get<std::uint64_t>());

    // Sent without the spaces used above, so it collides only because the stored name was trimmed.
    auto dup = Post("/api/v1/auth/register", R"({"username":"alice","password":"secret1"})");
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(ErrorOf(dup), "用户名已存在，请直接登录或换一个用户名");

    // Both missing fields are reported in one message, joined by a line break, so checking does
    // not stop at the first failure.
    auto empty = Post("/api/v1/auth/register", "{}");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(
        ErrorOf(empty),
        "请求参数不合法: Key: 'RegisterReq.Username' Error:Field validation for 'Username' failed on the "
        "'required' tag\nKey: 'RegisterReq.Password' Error:Field validation for 'Password' failed on the "
        "'required' tag");
    // An empty body is a different case from "{}": reading the JSON already fails, so the message
    // is the reader's EOF and names no field.
    EXPECT_EQ(ErrorOf(Post("/api/v1/auth/register", "")), "请求参数不合法: EOF");

    // 30 Chinese characters pass the length rule but are 90 bytes: refused, not cut.
    std::string long_pw;
    for (int i = 0; i < 30; ++i) long_pw += "密";
    // Each character takes 3 bytes in UTF-8, so the password is over bcrypt's limit of 72 bytes.
    // Only that number is looked for in the message, which leaves its wording free.
    auto too_long = Post("/api/v1/auth/register", Json{{"username", "carol"}, {"password", long_pw}}.dump());
    EXPECT_EQ(too_long.status, 400);
    EXPECT_NE(ErrorOf(too_long).find("72"), std::string::npos);
    auto nul = Post("/api/v1/auth/register", R"({"username":"carol","password":"secret\u0000tail"})");
    EXPECT_EQ(nul.status, 400);
    EXPECT_EQ(ErrorOf(nul), "请求参数不合法: 密码不能包含空字符");

    // Login trims the name just as registration does, and must return the very same user object.
    auto login = Post("/api/v1/auth/login", R"({"username":" alice ","password":"secret1"})");
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(Body(login)["user"], user);
    // A wrong password and an unknown name must give the same status and text, so the answer does
    // not reveal which names are registered.
    for (const char* body :
         {R"({"username":"alice","password":"wrong12"})", R"({"username":"nobody","password":"secret1"})"}) {
        auto bad = Post("/api/v1/auth/login", body);
        EXPECT_EQ(bad.status, 401);
        EXPECT_EQ(ErrorOf(bad), "用户名或密码错误");
    }

    auto me = Get("/api/v1/auth/me", Bearer(token));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(Body(me), user);

    // The two refused attempts come first and the account must survive both, since the third
    // request still needs it for its 200.
    auto no_body = Delete("/api/v1/auth/account", "", Bearer(token));
    EXPECT_EQ(no_body.status, 400);
    EXPECT_EQ(ErrorOf(no_body), "Password confirmation is required");
    auto wrong = Delete("/api/v1/auth/account", R"({"password":"nope123"})", Bearer(token));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(ErrorOf(wrong), "Incorrect password");
    auto gone = Delete("/api/v1/auth/account", R"({"password":"secret1"})", Bearer(token));
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(
        gone.body,
        R"({"status":"deleted","message":"Account and all associated relay metadata have been permanently deleted."})");
    // The token is still correctly signed and within its lifetime. It is refused because the guard
    // also looks up the account, which is what ends old sessions after a deletion.
    auto after = Get("/api/v1/auth/me", Bearer(token));
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(ErrorOf(after), "Account no longer exists. Please sign in again.");
    // The name is free again.
    EXPECT_EQ(Post("/api/v1/auth/register", R"({"username":"alice","password":"secret1"})").status, 200);

    // A name held by a soft-deleted row: the insert fails with the database's
    // text, which never carries the statement's values (the password hash).
    {
        // The inner block ends this direct session before the next request, so the test does not
        // hold a database connection open while the server writes.
        auto sql = db_->Open();
        *sql << "UPDATE users SET deleted_at = '2025-01-01T00:00:00.000000Z' WHERE username = 'alice'";
    }
    // The earlier duplicate was answered with 400 by the check for an existing name. That check
    // does not see the soft-deleted row, while the insert still collides with it, hence 500 here.
    auto held = Post("/api/v1/auth/register", R"({"username":"alice","password":"secret1"})");
    EXPECT_EQ(held.status, 500);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix; the database's own text after it differs between backends.
    EXPECT_EQ(ErrorOf(held).rfind("创建用户失败: ", 0), 0u) << held.body;
    // "$2b$" is how a bcrypt hash begins, so its absence shows that no password hash reached the
    // client. The next line makes sure the SQL did not either.
    EXPECT_EQ(held.body.find("$2b$"), std::string::npos) << held.body;
    EXPECT_EQ(held.body.find("INSERT"), std::string::npos) << held.body;
    // The database layer reports the failed statement on stdout: its SQL, never its values.
    const std::string out = server_->Stdout();
    EXPECT_NE(out.find("❌ SQL 执行失败: "), std::string::npos) << out;
    // The statement belongs in the server's log but not in the response, so the same text that was
    // ruled out above is required here.
    EXPECT_NE(out.find("INSERT INTO users"), std::string::npos) << out;
    EXPECT_EQ(out.find("$2b$"), std::string::npos) << out;
}

TEST_P(RelayTest, ConcurrentRegistrationsOfOneNameLeaveOneAccount) {
    std::vector<std::thread> threads;
    threads.reserve(8);
    // Sized before any thread starts, so the vector never reallocates; each thread writes only its
    // own element and no lock is needed.
    std::vector<int> statuses(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while threads run. Everything
        // else is captured by reference, which holds only because all threads are joined before
        // this scope ends.
        threads.emplace_back([&, i] {
            statuses[i] = Post("/api/v1/auth/register", R"({"username":"race","password":"secret1"})").status;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    // The losers' status depends on timing: one that finds the name already stored gets 400, one
    // that passes that check but loses at the insert gets 500. Both are accepted, but there may be
    // only one 200.
    for (int s : statuses) EXPECT_TRUE(s == 200 || s == 400 || s == 500) << s;
    // Counted in the table itself and without a filter on deleted_at, so a second row of any state
    // would show.
    auto sql = db_->Open();
    long long n = 0;
    *sql << "SELECT COUNT(*) FROM users WHERE username = 'race'", soci::into(n);
    EXPECT_EQ(n, 1);
}

TEST_P(RelayTest, GuardRefusesAndHandlerNeverRuns) {
    auto [token, uid] = Register("dave");
    auto [victim_token, victim] = Register("erin");
    // A device of dave's that a refused request must not delete.
    {
        auto sql = db_->Open();
        // SOCI binds a reference to this variable, so it must live until the statement has run.
        // The cast gives the signed type that is bound.
        const long long owner = static_cast<long long>(uid);
        *sql
            << "INSERT INTO devices (id, user_id, device_name, device_type, is_online, last_seen_at, created_at) "
               "VALUES ('pc-1', :u, 'PC', 'pc', FALSE, '0001-01-01T00:00:00.000000Z', "
               "'2025-01-01T00:00:00.000000Z')",
            soci::use(owner);
    }
    // One reading of the clock serves all the tokens, so their ages relate exactly to one another.
    const auto now = NowSeconds();
    const std::string other_key = tokens::GenerateTokenWith(uid, "dave", "some-other-key", now);
    // Issued 2592000 seconds, which is 30 days, plus one more second ago. The key and the account
    // are right, so age is the only reason to refuse it.
    const std::string expired = tokens::GenerateTokenWith(uid, "dave", kSecret, now - 2592000 - 1);
    // Correctly signed and fresh, but for an id that no account has. It passes the token check and
    // fails at the account lookup, which is why it has a different message.
    const std::string deleted = tokens::GenerateTokenWith(987654, "ghost", kSecret, now);
    struct Case {
        const char* what;
        HeaderList headers;
        std::string query;
        const char* error;
    } cases[] = {
        {"missing", {}, "", "请先登录（缺少身份认证 Token）"},
        {"Bearer alone", {{"Authorization", "Bearer "}}, "", "请先登录（缺少身份认证 Token）"},
        {"another key", Bearer(other_key), "", "登录状态已失效，请重新登录"},
        {"expired", Bearer(expired), "", "登录状态已失效，请重新登录"},
        {"garbage", Bearer("abc.def.ghi"), "", "登录状态已失效，请重新登录"},
        {"deleted account", Bearer(deleted), "", "Account no longer exists. Please sign in again."},
        {"query with another key", {}, "?token=" + other_key, "登录状态已失效，请重新登录"},
    };
    for (const auto& c : cases) {
        // Every case asks for the deletion of a device that exists. A guard that answered 401 but
        // let the handler run would pass the status check, and only the missing device would give
        // it away.
        auto r = Delete("/api/v1/devices/pc-1" + c.query, "", c.headers);
        EXPECT_EQ(r.status, 401) << c.what;
        EXPECT_EQ(ErrorOf(r), c.error) << c.what;
    }
    auto list = Get("/api/v1/devices", Bearer(token));
    ASSERT_EQ(Body(list)["devices"].size(), 1u) << "a refused request ran its handler";

    // Accepted forms: query token (also behind a Basic header), bearer header.
    EXPECT_EQ(Get("/api/v1/auth/me?token=" + token).status, 200);
    EXPECT_EQ(Get("/api/v1/auth/me?token=" + token, {{"Authorization", "Basic Zm9vOmJhcg=="}}).status, 200);
    // The access log never carries the token or the query string.
    const std::string log = server_->Stdout();
    // The path must be found first: without this the checks for absence below would also pass on
    // an empty log.
    EXPECT_NE(log.find("/api/v1/auth/me"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
    // Looking for the bare parameter name also covers the refused request above that carried
    // another token in its query.
    EXPECT_EQ(log.find("token="), std::string::npos);
    EXPECT_EQ(server_->Stderr().find(token), std::string::npos);
}

namespace {

// The rows are written as brace lists, so the order of these fields is the order of the values in
// every list. Swapping two text fields would still compile and silently mix up the data.
struct Seed {
    std::string id, device, name, folder, type, path;
    long long size;
    std::string created;
};

// Writes the rows straight into the table, so a test controls ids, sizes and times that it could
// not set through the requests used here. The creation time is bound twice, under two names, and
// serves as the update time as well.
void SeedResources(soci::session& sql, std::uint64_t user, const std::vector<Seed>& rows) {
    const long long uid = static_cast<long long>(user);
    for (const auto& r : rows) {
        // Every row gets the same mime type, images and videos included, so a filter on type can
        // only give the expected results by reading the type column.
        sql << "INSERT INTO resources (id, user_id, device_id, name, folder, type, path, size, mime_type, duration, "
               "thumbnail, created_at, updated_at) VALUES (:id, :u, :d, :n, :f, :t, :p, :s, 'audio/mpeg', 0, '', :c, :c2)",
            soci::use(r.id, "id"), soci::use(uid, "u"), soci::use(r.device, "d"), soci::use(r.name, "n"),
            soci::use(r.folder, "f"), soci::use(r.type, "t"), soci::use(r.path, "p"), soci::use(r.size, "s"),
            soci::use(r.created, "c"), soci::use(r.created, "c2");
    }
}

// Keeps the order of the items, so one comparison checks both which rows came back and how they
// were sorted.
std::vector<std::string> Ids(const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["id"]);
    return out;
}

}  // namespace

TEST_P(RelayTest, CatalogueQueries) {
    auto [token, uid] = Register("frank");
    auto [other_token, other] = Register("grace");
    // Puts the account's id into each resource id, so rows of two accounts cannot collide.
    const std::string p = "u" + std::to_string(uid) + "_";
    {
        auto sql = db_->Open();
        // Names, sizes and times are chosen so that each sort gives a different order: by time r5
        // to r1, by size r3, r1, r2, r4, r5. A sort that was ignored or mixed up would be visible.
        SeedResources(*sql, uid,
                      {
                          {p + "r1", "pc-a", "beta.mp3", "Music", "audio", "/m/beta.MP3", 300,
                           "2025-01-01T00:00:01.000000Z"},
                          {p + "r2", "pc-a", "Alpha.flac", "Music", "audio", "/m/Alpha.flac", 100,
                           "2025-01-01T00:00:02.000000Z"},
                          {p + "r3", "pc-b", "abc.png", "Pics", "image", "/p/abc.png", 900,
                           "2025-01-01T00:00:03.000000Z"},
                          {p + "r4", "pc-b", "gamma.mp4", "Music", "video", "/v/gamma.mp4", 50,
                           "2025-01-01T00:00:04.000000Z"},
                          {p + "r5", "pc-b", "delta.mp3", "Music", "audio", "/x/delta.mp3", 10,
                           "2025-01-01T00:00:05.000000Z"},
                      });
        // This row is newer than all of frank's and also matches audio, Music and MP3, so a query
        // that forgot the owner would put it into those results and raise the total.
        SeedResources(*sql, other,
                      {{"u" + std::to_string(other) + "_secret", "pc-z", "secret.mp3", "Music", "audio",
                        "/s.mp3", 1, "2025-01-02T00:00:00.000000Z"}});
    }
    auto list = [&](const std::string& query) {
        auto r = Get("/api/v1/resources" + query, Bearer(token));
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        return Body(r);
    };
    auto all = list("");
    EXPECT_EQ(all["page"], 1);
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(Ids(all["items"]),
              (std::vector<std::string>{p + "r5", p + "r4", p + "r3", p + "r2", p + "r1"}));
    const Json& first = all["items"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // duration and thumbnail are missing from the list because they were seeded as 0 and as an
    // empty string: such values are left out of the response.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "device_id", "name", "folder", "type", "path",
                                              "size", "mime_type", "created_at", "updated_at"}));
    // Stored with six digits of fraction, but a fraction of zero is dropped when the time is sent.
    EXPECT_EQ(first["created_at"], "2025-01-01T00:00:05Z");

    // total counts all matches before paging: "?page_size=2&page=3" skips 4 of 5 rows and returns
    // only r1, yet total stays 5. An unusable page or size falls back instead of failing, as does
    // an unknown sort such as "NAME".
    struct Case {
        std::string query;
        std::vector<std::string> ids;
        long long total;
    } cases[] = {
        {"?sort=name", {p + "r3", p + "r2", p + "r1", p + "r5", p + "r4"}, 5},
        {"?sort=size", {p + "r3", p + "r1", p + "r2", p + "r4", p + "r5"}, 5},
        {"?sort=NAME", {p + "r5", p + "r4", p + "r3", p + "r2", p + "r1"}, 5},
        {"?type=all", {p + "r5", p + "r4", p + "r3", p + "r2", p + "r1"}, 5},
        {"?type=audio", {p + "r5", p + "r2", p + "r1"}, 3},
        {"?folder=Music&type=audio&sort=size", {p + "r1", p + "r2", p + "r5"}, 3},
        {"?folder=music", {}, 0},
        {"?keyword=MP3", {p + "r5", p + "r1"}, 2},
        {"?keyword=a_c", {p + "r3"}, 1},
        {"?keyword=ALPHA", {p + "r2"}, 1},
        {"?device_id=pc-a", {p + "r2", p + "r1"}, 2},
        {"?page_size=2", {p + "r5", p + "r4"}, 5},
        {"?page_size=2&page=3", {p + "r1"}, 5},
        {"?page_size=2&page=9", {}, 5},
        {"?page_size=1000&page=0", {p + "r5", p + "r4", p + "r3", p + "r2", p + "r1"}, 5},
        {"?page_size=-5&page=abc", {p + "r5", p + "r4", p + "r3", p + "r2", p + "r1"}, 5},
        {"?keyword=%27%20OR%201%3D1%20--", {}, 0},
        {"?sort=created_at;DROP%20TABLE%20users", {p + "r5", p + "r4", p + "r3", p + "r2", p + "r1"}, 5},
    };
    // Sorting by name ignores case, as "Alpha.flac" stands between "abc.png" and "beta.mp3"; byte
    // order would put it first. Keywords ignore case too, and the underscore in "a_c" matches any
    // one character, hence "abc.png". The quoted keyword is plain search text and matches nothing.
    for (const auto& c : cases) {
        auto j = list(c.query);
        EXPECT_EQ(Ids(j["items"]), c.ids) << c.query;
        EXPECT_EQ(j["total"], c.total) << c.query;
    }
    // The page is echoed as it was used: a valid 3 stays 3, while -1 comes back as 1.
    EXPECT_EQ(list("?page_size=2&page=3")["page"], 3);
    EXPECT_EQ(list("?page=-1")["page"], 1);

    auto one = Get("/api/v1/resources/" + p + "r3", Bearer(token));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(Body(one)["name"], "abc.png");
    // Another account's resource gives the same 404 and text as one that does not exist, so the
    // answer does not confirm the id.
    auto foreign = Get("/api/v1/resources/u" + std::to_string(other) + "_secret", Bearer(token));
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(ErrorOf(foreign), "未找到该资源");
    // "upload" has no meaning of its own on this route; it is looked up as an id and not found.
    EXPECT_EQ(ErrorOf(Get("/api/v1/resources/upload", Bearer(token))), "未找到该资源");

    auto folders = Get("/api/v1/folders", Bearer(token));
    ASSERT_EQ(folders.status, 200);
    auto f = Body(folders);
    // Groups are formed by folder and type together: Music with audio, Music with video, and Pics
    // with image make 3, although there are only two folder names.
    EXPECT_EQ(f["total"], 3);
    ASSERT_EQ(f["items"].size(), 3u);
    // r1, r2 and r5 add up to 300 + 100 + 10 = 410. The group spans two devices but names one,
    // pc-b, which is the device of its newest row, r5.
    EXPECT_EQ(f["items"][0], (Json{{"folder", "Music"},
                                   {"type", "audio"},
                                   {"count", 3},
                                   {"total_size", 410},
                                   {"device_id", "pc-b"}}));
    EXPECT_EQ(f["items"][0].begin().key(), "folder");
    auto audio_folders = Body(Get("/api/v1/folders?type=audio", Bearer(token)));
    EXPECT_EQ(audio_folders["total"], 1);
}

TEST_P(RelayTest, PagesBeyondTheEndAnswerEmptyOnBothDatabases) {
    auto [token, uid] = Register("hugo");
    const std::string p = "u" + std::to_string(uid) + "_";
    {
        auto sql = db_->Open();
        std::vector<Seed> rows;
        rows.reserve(23);
        for (int i = 0; i < 23; ++i)  // more than one slice of the streamed page
            rows.push_back(
                {p + "s" + std::to_string(i), "pc-a", "s" + std::to_string(i) + ".mp3", "Music", "audio",
                 "/m/s.mp3", i,
                 "2025-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000000Z"});
        SeedResources(*sql, uid, rows);
    }
    auto all = Get("/api/v1/resources?page_size=500&sort=size", Bearer(token));
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(Body(all)["items"].size(), 23u);
    // Each row's size equals its index, so with the largest first the top item must be row 22.
    EXPECT_EQ(Body(all)["items"][0]["size"], 22);
    EXPECT_EQ(Body(all)["total"], 23);
    // The first value is the largest signed 64-bit number, so (page - 1) * 500 would overflow if
    // it were simply multiplied. Such a page must be an ordinary empty one with the true total,
    // not an error or a wrapped offset that returns rows.
    for (const char* page : {"9223372036854775807", "1000000000", "1000000001"}) {
        auto r = Get(std::string("/api/v1/resources?page_size=500&page=") + page, Bearer(token));
        ASSERT_EQ(r.status, 200) << page << ": " << r.body;
        EXPECT_TRUE(Body(r)["items"].empty()) << page;
        EXPECT_EQ(Body(r)["total"], 23) << page;
    }
}

TEST_P(RelayTest, APageOfAnySizeIsOneDocumentInItsOrder) {
    auto [token, uid] = Register("ines");
    const std::string p = "u" + std::to_string(uid) + "_";
    // Two more than the page size of 499 used below, so its second page holds exactly 2 rows.
    const int rows = 501;
    {
        auto sql = db_->Open();
        std::vector<Seed> seeds;
        // A page of several pieces; on SQLite (no length limit) rows of ~4 KB, so a
        // page of 499 also passes the text a page reads whole.
        const std::size_t path_length = GetParam() == DbKind::kSQLite ? 4000 : 1000;
        // On SQLite the paths alone make about 499 * 4000 bytes, close to 2 MB a page. The Chinese
        // character takes several bytes in UTF-8, so the final byte comparison would show one
        // damaged where pieces join.
        const std::string long_path = "/m/" + std::string(path_length, 'x') + "/\u4e2d.mp3";
        for (int i = 0; i < rows; ++i) {
            char created[40];
            (void)std::snprintf(created, sizeof created, "2025-01-01T00:%02d:%02d.000000Z", i / 60, i % 60);
            // The index goes into the id, the name, the size and the time, so a higher index is
            // always a newer row. Row 500 gets 500 / 60 = 8 minutes and 20 seconds, and no two
            // rows share a time that would leave their order open.
            seeds.push_back({p + "p" + std::to_string(i), "pc-a", "p" + std::to_string(i) + ".mp3", "Music",
                             "audio", long_path, i, created});
        }
        SeedResources(*sql, uid, seeds);
    }
    // 499 has no divisor up to 10; the last page holds what is left.
    const struct {
        std::string query;
        std::size_t items;
        // Index of the first row on the page: 500 minus the rows skipped. For page 3 of 7 that is
        // 500 - 14 = 486, and for page 2 of 100 it is 400, written as rows - 101.
        int newest;
    } cases[] = {{"?page_size=499", 499, rows - 1},
                 {"?page_size=499&page=2", 2, 1},
                 {"?page_size=7&page=3", 7, 486},
                 {"?page_size=499&keyword=.mp3", 499, rows - 1},
                 {"?page_size=100&page=2&keyword=P", 100, rows - 101}};
    for (const auto& c : cases) {
        auto r = Get("/api/v1/resources" + c.query, Bearer(token));
        ASSERT_EQ(r.status, 200) << c.query;
        const Json j = Body(r);
        // Fatal on purpose, because the loop below indexes up to the expected count.
        ASSERT_EQ(j["items"].size(), c.items) << c.query;
        // Newest first means that the index falls by one per item, so a row lost, repeated or
        // swapped between two pieces fails at its exact place.
        for (std::size_t i = 0; i < c.items; ++i)
            ASSERT_EQ(j["items"][i]["id"], p + "p" + std::to_string(c.newest - static_cast<int>(i)))
                << c.query;
        EXPECT_EQ(j["total"], rows) << c.query;
        // Byte for byte the compact dump of {"items", "page", "total"} in that order.
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"items", "page", "total"})) << c.query;
        // Parsing the body and writing it out again must give the same bytes, which rules out
        // stray spaces or another escaping. This works only because Json keeps the key order.
        EXPECT_EQ(r.body, larkhome::json::dump(j)) << c.query;
    }
}

TEST_P(RelayTest, DevicesListAndUnbind) {
    auto [token, uid] = Register("heidi");
    const long long owner = static_cast<long long>(uid);
    {
        // The rows go in as never, old, new, the reverse of the order expected below, so a list in
        // order of insertion would fail.
        auto sql = db_->Open();
        // Inserted the way a first tunnel request does: no last_seen_at given.
        *sql << "INSERT INTO devices (id, user_id, device_name, device_type, is_online, created_at) VALUES "
                "('never', :u, 'Never', 'pc', FALSE, '2025-01-01T00:00:00.000000Z')",
            soci::use(owner);
        *sql
            << "INSERT INTO devices (id, user_id, device_name, device_type, is_online, last_seen_at, created_at) VALUES "
               "('old', :u, 'Old', 'pc', FALSE, '2025-02-01T00:00:00.000000Z', '2025-01-01T00:00:00.000000Z')",
            soci::use(owner);
        *sql
            << "INSERT INTO devices (id, user_id, device_name, device_type, is_online, last_seen_at, created_at) VALUES "
               "('new', :u, 'New', 'pc', TRUE, '2025-03-01T00:00:00.500000Z', '2025-01-01T00:00:00.000000Z')",
            soci::use(owner);
        // One resource for each of two devices, so that unbinding one can be seen to remove its
        // own resource and leave the other.
        SeedResources(*sql, uid,
                      {{"u1_a", "old", "a.mp3", "M", "audio", "/a.mp3", 1, "2025-01-01T00:00:00.000000Z"},
                       {"u1_b", "new", "b.mp3", "M", "audio", "/b.mp3", 1, "2025-01-01T00:00:00.000000Z"}});
    }
    auto devices = Body(Get("/api/v1/devices", Bearer(token)))["devices"];
    ASSERT_EQ(devices.size(), 3u);
    // Trailing zeros of the fraction are cut: .500000 is sent as .5, while the whole second in
    // created_at has no fraction at all.
    EXPECT_EQ(devices[0], (Json{{"id", "new"},
                                {"user_id", uid},
                                {"device_name", "New"},
                                {"device_type", "pc"},
                                {"is_online", true},
                                {"last_seen_at", "2025-03-01T00:00:00.5Z"},
                                {"created_at", "2025-01-01T00:00:00Z"}}));
    EXPECT_EQ(devices[1]["id"], "old");
    EXPECT_EQ(devices[2]["id"], "never");
    // A device that has never been seen reports the year 1 instead of null, and this early time
    // also sorts it to the end.
    EXPECT_EQ(devices[2]["last_seen_at"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(devices[2]["is_online"], false);

    auto unbind = Delete("/api/v1/devices/old", "", Bearer(token));
    EXPECT_EQ(unbind.status, 200);
    EXPECT_EQ(unbind.body, R"({"message":"设备解绑成功"})");
    EXPECT_EQ(Body(Get("/api/v1/devices", Bearer(token)))["devices"].size(), 2u);
    // Unbinding removed the resources of "old" along with the device, and only the one of "new" is
    // left.
    EXPECT_EQ(Ids(Body(Get("/api/v1/resources", Bearer(token)))["items"]),
              (std::vector<std::string>{"u1_b"}));
    // An id that does not exist is also answered with 200, so repeating an unbind does no harm.
    EXPECT_EQ(Delete("/api/v1/devices/unknown", "", Bearer(token)).status, 200);

    // Another account cannot see or unbind these devices.
    auto [other_token, other] = Register("ivan");
    EXPECT_EQ(Body(Get("/api/v1/devices", Bearer(other_token)))["devices"].size(), 0u);
    // The status is not looked at, since an unbind without effect may succeed as well. What counts
    // is that the owner still sees 2 devices afterwards.
    Delete("/api/v1/devices/new", "", Bearer(other_token));
    EXPECT_EQ(Body(Get("/api/v1/devices", Bearer(token)))["devices"].size(), 2u);
}

// Runs every RelayTest once per backend. The function supplies the last part of each test's name,
// which GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, RelayTest, ::testing::Values(DbKind::kSQLite, DbKind::kPostgreSQL),
                         [](const auto& info) { return larkhome::test::DbKindName(info.param); });

// ---- start-up ------------------------------------------------------------------------

TEST(RelayStartup, FallsBackToSqliteAndKeepsItsGeneratedKey) {
    // Both server runs below use this one folder, which is how the second finds the files of the
    // first.
    TempDir work;
    // PostgreSQL is tried first; a closed port makes it fail quickly.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PG_DSN", "host=127.0.0.1 port=" + std::to_string(larkhome::test::FreePort()) +
                       " user=test dbname=Larkhome sslmode=disable connect_timeout=5"}};
    std::string token;
    {
        // The inner block ends the first server object before the second one is made on the same
        // files; only the token is carried out of it.
        ServerProcess server(work.path(), env);
        ASSERT_TRUE(server.WaitReady()) << server.Stderr();
        const std::string err = server.Stderr();
        EXPECT_NE(err.find("🚀 Larkhome 服务端正在启动..."), std::string::npos);
        EXPECT_NE(err.find("⚠️ 未能连接到 PostgreSQL ("), std::string::npos);
        EXPECT_NE(err.find("，正在尝试本地 SQLite 存储 (lark_home.db)..."), std::string::npos);
        EXPECT_NE(err.find("✅ 已切换至本地 SQLite 数据存储 (lark_home.db)"), std::string::npos);
        EXPECT_NE(err.find("✨ Larkhome 服务端成功启动，监听端口 :" + std::to_string(server.port())),
                  std::string::npos);
        // Lines start with "year/month/day hh:mm:ss ".
        EXPECT_EQ(err.find('/'), 4u);
        auto r = Request(server.port(), "POST", "/api/v1/auth/register",
                         R"({"username":"kim","password":"secret1"})");
        ASSERT_EQ(r.status, 200) << r.body;
        token = Json::parse(r.body)["token"];
    }
    struct stat st {};
    ASSERT_EQ(::stat(work.file("lark_home.jwt_secret").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The file holds the signing key,
    // so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_TRUE(std::filesystem::exists(work.file("lark_home.db")));

    ServerProcess again(work.path(), env);
    ASSERT_TRUE(again.WaitReady()) << again.Stderr();
    // This needs both files from the first run: the old token is accepted only if the same key was
    // read back, and the account is found only if the database was kept. A newly generated key
    // would log everyone out at each restart.
    EXPECT_EQ(Request(again.port(), "GET", "/api/v1/auth/me", "", Bearer(token)).status, 200);
}

TEST(RelayStartup, UseSqliteSkipsPostgres) {
    TempDir work;
    // No PostgreSQL address is given. The log line below must name the setting as the reason, not
    // a failed connection, and show the path from SQLITE_PATH in place of the default name.
    ServerProcess server(work.path(), {{"USE_SQLITE", "1"}, {"SQLITE_PATH", work.file("data.db")}});
    ASSERT_TRUE(server.WaitReady()) << server.Stderr();
    EXPECT_NE(
        server.Stderr().find("⚠️ 未能连接到 PostgreSQL (已配置 USE_SQLITE=1)，正在尝试本地 SQLite 存储 (" +
                             work.file("data.db") + ")..."),
        std::string::npos)
        << server.Stderr();
    EXPECT_TRUE(std::filesystem::exists(work.file("lark_home.jwt_secret")));  // beside the database file
}

TEST(RelayStartup, PortInUseEndsWithStatusOne) {
    TempDir work;
    // The test itself occupies the port. The address leaves the port at 0, so the system picks a
    // free one, and getsockname below reads back which.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);
    // The listening socket must stay open until the server has exited; closing it earlier would
    // let the server take the port and run on.
    ServerProcess server(work.path(), {{"USE_SQLITE", "1"}}, port);
    EXPECT_EQ(server.WaitExit(), 1);
    const std::string err = server.Stderr();
    const auto ok = err.find("✨ Larkhome 服务端成功启动，监听端口 :" + std::to_string(port));
    const auto fail = err.find("❌ 服务端启动失败: ");
    EXPECT_NE(ok, std::string::npos) << err;
    EXPECT_NE(fail, std::string::npos) << err;
    // The success line is expected even in this run, and ahead of the failure, so by itself it
    // does not show that the port was obtained.
    EXPECT_LT(ok, fail);
    ::close(fd);
}

// A relay told the pid of the program that started it runs only while that program is its
// parent: started by a program that is gone already (its parent is then another process), it
// ends at once, having opened nothing.
TEST(RelayStartup, RunsOnlyWhileTheProgramThatStartedItIsItsParent) {
    for (const bool ours : {true, false}) {
        TempDir work;
        // The test process starts the server and so is its real parent. Its own parent is a
        // process that exists but did not start the server, which gives the refused case without
        // having to end a process first.
        const std::string parent = std::to_string(ours ? ::getpid() : ::getppid());
        ServerProcess server(work.path(), {{"USE_SQLITE", "1"}, {"LARKHOME_PARENT_PID", parent}});
        if (ours) {
            EXPECT_TRUE(server.WaitReady()) << server.Stderr();
            continue;
        }
        // Status 0, unlike the start-up failures that end with 1: stopping because the starting
        // program is gone counts as a normal end.
        EXPECT_EQ(server.WaitExit(), 0) << server.Stderr();
        EXPECT_NE(server.Stderr().find("👋 启动本服务端的桌面端已退出，服务端不再启动"), std::string::npos)
            << server.Stderr();
        // The missing database file shows that the parent is checked before the database is
        // opened.
        EXPECT_FALSE(std::filesystem::exists(work.file("lark_home.db")));
    }
}

TEST(RelayStartup, UnusableDatabaseEndsWithStatusOne) {
    TempDir work;
    // SQLite creates a missing database file but not missing folders, so this path cannot be
    // opened. With SQLite already chosen there is no further store to fall back on, and the server
    // must end.
    ServerProcess server(work.path(),
                         {{"USE_SQLITE", "1"}, {"SQLITE_PATH", work.file("no/such/folder/x.db")}});
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_NE(server.Stderr().find("❌ 数据库连接失败: 数据库初始化失败: "), std::string::npos)
        << server.Stderr();
}
