// The account client: its readers, and real exchanges with loopback stubs for what the relay
// never sends (HTML errors, odd "error" values, silence, stalled bodies).
#include "account/account_client.h"
#include "account_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace larkhome::account {
namespace {

using test::http_reply;
using test::StubServer;

// Short waits keep the tests with silent or stalled stubs quick. The lower time bound in
// SilentServerIsUnreachableAfterTheLimit depends on these numbers.
const ClientLimits kShort{std::chrono::milliseconds(400), std::chrono::milliseconds(300)};

// Carries created_at and relay_url, which the AuthUser expected in ReaderTable does not list, so
// reading it also shows that extra keys do no harm.
const std::string kUserJson =
    R"({"id":7,"account_uid":"A7","username":"alice","nickname":"Alice","created_at":"2024-01-01T00:00:00Z","relay_url":"http://r"})";

TEST(AccountClient, NormalizeBase) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"http://h:1", "http://h:1"},
                          {"  http://h:1/// ", "http://h:1"},
                          {"http://h/api/", "http://h/api"},
                          {"", ""},
                          {" / ", ""},
                          {"\u3000http://h/\u3000", "http://h"}};
    for (const auto& c : cases) EXPECT_EQ(normalize_base(c.in), c.out) << c.in;
}

// Pins how strict the reader is. account_uid may be missing, while nickname must be there but may
// be empty; a repeated key is an error and does not let the last value win; text after the object
// and very deep nesting are refused too.
TEST(AccountClient, ReaderTable) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        const char* error_part;
    };
    // error_part is searched for as a substring. An empty one matches every message, so the
    // "trailing" row only demands that the body is refused.
    const Case cases[] = {
        {"full", R"({"token":"t","user":)" + kUserJson + "}", true, ""},
        {"no uid", R"({"token":"t","user":{"id":1,"username":"u","nickname":""}})", true, ""},
        {"missing token", R"({"user":)" + kUserJson + "}", false, "missing field `token` at line 1"},
        {"missing nickname", R"({"token":"t","user":{"id":1,"username":"u"}})", false,
         "missing field `nickname`"},
        {"negative id", R"({"token":"t","user":{"id":-1,"username":"u","nickname":""}})", false, "`id`"},
        {"fractional id", R"({"token":"t","user":{"id":1.5,"username":"u","nickname":""}})", false, "`id`"},
        {"null text", R"({"token":null,"user":)" + kUserJson + "}", false, "`token`"},
        {"duplicate", R"({"token":"a","token":"b","user":)" + kUserJson + "}", false, "duplicate"},
        {"trailing", R"({"token":"t","user":)" + kUserJson + "} x", false, ""},
        {"not object", "[1]", false, "expected an object"},
        {"deep", std::string(200, '[') + std::string(200, ']'), false, "nesting"},
    };
    for (const auto& c : cases) {
        auto r = parse_auth_response(c.body);
        EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.error();
        if (!c.ok) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        }
    }
    // parse_auth_user takes the bare user object, without the token wrapper that
    // parse_auth_response expects.
    auto user = parse_auth_user(kUserJson);
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(*user, (AuthUser{7, "A7", "alice", "Alice"}));
}

// One stub gives the same reply to all three calls, and the requests it recorded are checked
// afterwards in the order they were made.
TEST(AccountClient, RequestsCarryTheRightShape) {
    StubServer stub(http_reply(200, "OK", "application/json", R"({"token":"t","user":)" + kUserJson + "}"));
    // The extra slash must not show up doubled in the path. The user name is trimmed to "bob" and
    // the blank nickname becomes empty, but the password keeps its spaces because they may be part
    // of it.
    auto reg = register_account(stub.base() + "/", "  bob  ", " pw ", "   ", kShort);
    ASSERT_TRUE(reg.ok()) << reg.error();
    EXPECT_EQ(reg->token, "t");
    auto prof = fetch_profile(stub.base(), "tok en", kShort);  // an AuthResponse is no user
    EXPECT_TRUE(prof.error().starts_with("Failed to parse profile: missing field `id`")) << prof.error();
    // An empty token does not stop the call; the header goes out with nothing after "Bearer ".
    auto del = delete_account(stub.base(), "", "pw", kShort);
    EXPECT_TRUE(del.ok()) << del.error();
    const auto reqs = stub.requests();
    // Has to be an ASSERT: with fewer requests the indexing below would run past the end.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].starts_with("POST /api/v1/auth/register HTTP/1.1\r\n")) << reqs[0];
    EXPECT_NE(reqs[0].find("Content-Type: application/json"), std::string::npos);
    // ends_with pins the key order and shows that nothing follows the JSON body.
    EXPECT_TRUE(reqs[0].ends_with(R"({"username":"bob","password":" pw ","nickname":""})")) << reqs[0];
    EXPECT_TRUE(reqs[1].starts_with("GET /api/v1/auth/me HTTP/1.1\r\n"));
    EXPECT_NE(reqs[1].find("Authorization: Bearer tok en\r\n"), std::string::npos);
    EXPECT_TRUE(reqs[2].starts_with("DELETE /api/v1/auth/account HTTP/1.1\r\n"));
    EXPECT_NE(reqs[2].find("Authorization: Bearer \r\n"), std::string::npos);  // signed out
    EXPECT_TRUE(reqs[2].ends_with(R"({"password":"pw"})"));
}

// When the body has no usable "error" text, each call falls back to its own wording with the
// status. Login, register and delete append the raw body, while the profile call gives the status
// alone. Login and register speak Chinese, the other two English, and the texts are compared in
// full.
TEST(AccountClient, HtmlBadGatewayGivesFallbackTexts) {
    const std::string html = "<html><body>Bad Gateway</body></html>";
    StubServer stub(http_reply(502, "Bad Gateway", "text/html", html));
    auto l = login(stub.base(), "u", "p", kShort);
    EXPECT_EQ(l.error(), "登录失败 (HTTP 502): " + html);
    auto r = register_account(stub.base(), "u", "p", "n", kShort);
    EXPECT_EQ(r.error(), "注册失败 (HTTP 502): " + html);
    auto p = fetch_profile(stub.base(), "t", kShort);
    EXPECT_EQ(p.error(), "Profile request failed (HTTP 502)");
    auto d = delete_account(stub.base(), "t", "p", kShort);
    EXPECT_EQ(d.error(), "Delete failed (HTTP 502): " + html);
}

// A string under "error" is passed on as it stands, even when empty. A number, an object, a
// missing key or an empty body leads to the fallback with the status and the raw body.
TEST(AccountClient, ErrorKeyTable) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"error":"用户名或密码错误"})", "用户名或密码错误"},
        {R"({"error":""})", ""},
        {R"({"error":42})", R"(登录失败 (HTTP 401): {"error":42})"},
        {R"({"error":{"m":"x"}})", R"(登录失败 (HTTP 401): {"error":{"m":"x"}})"},
        {R"({"message":"no"})", R"(登录失败 (HTTP 401): {"message":"no"})"},
        {"", "登录失败 (HTTP 401): "},
    };
    for (const auto& c : cases) {
        // The reply is fixed when the stub is built, so each row needs its own.
        StubServer stub(http_reply(401, "Unauthorized", "application/json", c.body));
        auto r = login(stub.base(), "u", "p", kShort);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected) << c.body;
    }
}

// A 200 status alone is not success: the body must parse as well, and each call puts its own
// prefix before the reader's message. The profile call fails on this body too, because the id sits
// inside "user" and not at the top level.
TEST(AccountClient, SuccessReplyWithBadBody) {
    StubServer stub(http_reply(200, "OK", "application/json", R"({"user":)" + kUserJson + "}"));
    auto l = login(stub.base(), "u", "p", kShort);
    EXPECT_TRUE(l.error().starts_with("解析登录响应失败: missing field `token`")) << l.error();
    auto r = register_account(stub.base(), "u", "p", "", kShort);
    EXPECT_TRUE(r.error().starts_with("解析注册响应失败: ")) << r.error();
    auto p = fetch_profile(stub.base(), "t", kShort);
    EXPECT_TRUE(p.error().starts_with("Failed to parse profile: ")) << p.error();
}

// Delete goes by the status alone, so neither a missing body nor HTML turns a finished deletion
// into an error.
TEST(AccountClient, DeleteSucceedsOnAnyTwoHundredBody) {
    StubServer no_content("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(delete_account(no_content.base(), "t", "p", kShort).ok());
    StubServer html(http_reply(200, "OK", "text/html", "<p>gone</p>"));
    EXPECT_TRUE(delete_account(html.base(), "t", "p", kShort).ok());
}

// A reply that never comes is reported like a failed connection, with the full address that was
// asked.
TEST(AccountClient, SilentServerIsUnreachableAfterTheLimit) {
    StubServer silent("");
    const auto start = std::chrono::steady_clock::now();
    auto l = login(silent.base(), "u", "p", kShort);
    EXPECT_TRUE(l.error().starts_with("无法连接服务端 (" + silent.base() + "/api/v1/auth/login): "))
        << l.error();
    auto p = fetch_profile(silent.base(), "t", kShort);
    EXPECT_TRUE(p.error().starts_with("Failed to reach server (" + silent.base() + "/api/v1/auth/me): "))
        << p.error();
    // Two waits of 400 ms make about 800, so 700 leaves some slack. Two waits of only 300 would
    // make 600 and fail here, as would a call that gave up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST(AccountClient, StalledBodyReadsAsEmpty) {
    // Status and headers arrive, the promised body never does.
    StubServer stalled("HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nabc");
    // The headers promise 100 bytes and only "abc" arrives. The part that came is dropped, so
    // nothing follows the colon, but the status is kept and the server does not count as
    // unreachable.
    auto l = login(stalled.base(), "u", "p", kShort);
    EXPECT_EQ(l.error(), "登录失败 (HTTP 500): ");
    StubServer stalled_ok("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"tok");
    auto l2 = login(stalled_ok.base(), "u", "p", kShort);
    // With status 200 the same stall surfaces as a parse error, because the body is treated as
    // empty.
    EXPECT_TRUE(l2.error().starts_with("解析登录响应失败: ")) << l2.error();
}

// The 302 is reported as an ordinary failed status with its empty body. A followed redirect would
// end in a different message, so the exact comparison shows that Location was left alone.
TEST(AccountClient, RedirectIsNotFollowed) {
    StubServer redirect("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(login(redirect.base(), "u", "p", kShort).error(), "登录失败 (HTTP 302): ");
}

// Such addresses give the same "cannot connect" message as a dead server, followed by the reason.
// An empty reason in the table accepts any wording.
TEST(AccountClient, AddressesThatAreNotHttpAreRefused) {
    struct Case {
        std::string base;
        const char* why;
    };
    const Case cases[] = {{"", "scheme"},
                          {"127.0.0.1:9", "scheme"},
                          {"file:///etc", "scheme"},
                          {"ftp://127.0.0.1", "scheme"},
                          {"http://bad host", ""},
                          {"http://h\r\nX: y", "control"}};
    for (const auto& c : cases) {
        auto l = login(c.base, "u", "p", kShort);
        // The message shows the normalized address, so the empty base appears as just
        // "/api/v1/auth/login". Trimming works on the ends only, which is why the line break
        // inside the last base survives until the request is refused.
        const std::string url = normalize_base(c.base) + "/api/v1/auth/login";
        EXPECT_TRUE(l.error().starts_with("无法连接服务端 (" + url + "): ")) << l.error();
        EXPECT_NE(l.error().find(c.why), std::string::npos) << l.error();
    }
}

// A line break in the token would end the Authorization header and let the rest pass as a header
// of its own. The call must fail before it connects, hence the count of zero connections. A lone
// trailing "\n" is refused as well, whereas the inner space of "tok en" in
// RequestsCarryTheRightShape is let through.
TEST(AccountClient, TokenWithLineBreakIsNeverSent) {
    StubServer stub(http_reply(200, "OK", "application/json", kUserJson));
    auto p = fetch_profile(stub.base(), "tok\r\nX-Injected: yes", kShort);
    EXPECT_TRUE(p.error().starts_with("Failed to reach server (")) << p.error();
    auto d = delete_account(stub.base(), "tok\n", "pw", kShort);
    EXPECT_TRUE(d.error().starts_with("Failed to reach server (")) << d.error();
    EXPECT_EQ(stub.connections(), 0);
}

TEST(AccountClient, LoopbackBypassesConfiguredProxy) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    // The proxy variables point at a different port from the stub's, so a request sent by way of
    // the proxy would not reach the stub directly.
    StubServer stub(http_reply(200, "OK", "application/json", kUserJson));
    auto p = fetch_profile(stub.base(), "t", kShort);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    // Checked only after the variables are cleared: they belong to the whole process and would
    // otherwise reach the tests that run later.
    EXPECT_TRUE(p.ok()) << p.error();
}

TEST(AccountClient, RefusedPortIsUnreachable) {
    // The test relies on nothing listening on this port by the time the call is made.
    const std::string base = "http://127.0.0.1:" + std::to_string(test::free_port());
    auto d = delete_account(base, "t", "p", kShort);
    EXPECT_TRUE(d.error().starts_with("Failed to reach server (" + base + "/api/v1/auth/account): "))
        << d.error();
}

}  // namespace
}  // namespace larkhome::account
