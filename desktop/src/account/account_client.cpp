/*
 * Makes the account calls to the relay over HTTP: log in, register, fetch the profile and delete
 * the account. Each of these builds a Request and hands it to perform, which checks the address,
 * runs one blocking transfer and returns the status with the body. The caller then takes a 2xx
 * status as success, parsing the body where a result is expected, and turns other statuses into an
 * Error worded for that operation. The parse functions need no network and can be used alone. The
 * HttpAccountApi methods just add their stored limits and trust.
 */
#include "account/account_client.h"

#include "larkhome/common/json.h"
#include "larkhome/common/utf8.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace larkhome::account {

namespace {

using json::Json;

// A relay reply is a small JSON object; anything larger is not read to the end.
constexpr std::size_t kMaxReplyBytes = 1 << 20;
// Arrays and objects count together: 64 open levels pass, the 65th is refused.
constexpr int kMaxNesting = 64;

// Selects the wording of errors only; the method, path and body travel separately in Request.
enum class Op { Login, Register, Profile, Delete };

// The {} marks in the field notes stand for what the callers append; the strings hold no
// placeholders. A text ending in ": " is joined directly to the description.
struct OpTexts {
    const char* client_failed;  // {} = HTTP client's description
    const char* unreachable;    // {} {} = address, description
    const char* parse_failed;   // {} = reader's description (2xx)
    const char* fallback;       // {} [{}] = status [, body]
    bool fallback_has_body;
};

const OpTexts& texts(Op op) {
    static const OpTexts login{"初始化 HTTP 客户端失败: ", "无法连接服务端", "解析登录响应失败: ", "登录失败",
                               true};
    static const OpTexts reg{"初始化 HTTP 客户端失败: ", "无法连接服务端", "解析注册响应失败: ", "注册失败",
                             true};
    static const OpTexts profile{"HTTP client error: ", "Failed to reach server",
                                 "Failed to parse profile: ", "Profile request failed", false};
    // delete_account does not parse a success body, so it never uses parse_failed.
    static const OpTexts del{"HTTP client error: ", "Failed to reach server", "", "Delete failed", true};
    switch (op) {
        case Op::Login: return login;
        case Op::Register: return reg;
        case Op::Profile: return profile;
        case Op::Delete: return del;
    }
    // Reached only for a value outside the enum; it gives the function a valid reference to return
    // on that path too.
    return login;
}

// Serves each failure that comes before a status: a refused address, an unusable token or a failed
// transfer.
Error unreachable(Op op, const std::string& url, const std::string& why) {
    return Error{std::string(texts(op).unreachable) + " (" + url + "): " + why};
}

// For Op::Delete, status 502 and body "down" give "Delete failed (HTTP 502): down"; for
// Op::Profile the text ends after the bracket.
Error fallback(Op op, long status, const std::string& body) {
    const OpTexts& t = texts(op);
    std::string text = std::string(t.fallback) + " (HTTP " + std::to_string(status) + ")";
    if (t.fallback_has_body) text += ": " + body;
    return Error{text};
}

// The loop variable must be unsigned: where char is signed, the bytes of non-ASCII text would be
// negative, fall below 0x20 and be refused.
bool has_control_chars(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Depth of [ and { outside strings stays within `limit`; checked before any tree is built.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            // A surplus closer takes the count below zero, which needs no check here: the parser
            // refuses such text when it meets that closer.
            --depth;
        }
    }
    return true;
}

// The depth scan runs before the strict parse, which also refuses duplicate keys. An empty result
// means failure; error may be null when the caller does not want the reason.
std::optional<Json> read_json(std::string_view body, std::string* error) {
    if (!nesting_within(body, kMaxNesting)) {
        if (error) *error = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
        return std::nullopt;
    }
    return json::parse_strict(body, error);
}

// Line and column of the last non-blank character, where a reader notices a missing field.
std::string end_position(std::string_view body) {
    std::size_t end = body.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) end = 0;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= end && i < body.size(); ++i) {
        if (body[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads fields one after another and keeps only the first error, so callers can read several and
// check once at the end. It refers to the caller's JSON value and body, which must outlive it, and
// the value must already be known to be an object.
struct FieldReader {
    const Json& object;
    std::string_view body;
    std::string error;

    // The pointer leads into the object and is null only for a missing key. A JSON null is found
    // like any other value and then fails the type check.
    const Json* find(const char* key) {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    // An empty optional always comes with an error set. A missing field that is not required gives
    // an empty string instead, but one of the wrong type is an error either way.
    std::optional<std::string> text(const char* key, bool required) {
        const Json* v = find(key);
        if (!v) {
            if (required && error.empty())
                error = std::string("missing field `") + key + "`" + end_position(body);
            return required ? std::nullopt : std::optional<std::string>(std::string());
        }
        if (!v->is_string()) {
            if (error.empty()) error = std::string("invalid type for field `") + key + "`: expected a string";
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    std::optional<std::uint64_t> unsigned_number(const char* key) {
        const Json* v = find(key);
        if (!v) {
            if (error.empty()) error = std::string("missing field `") + key + "`" + end_position(body);
            return std::nullopt;
        }
        // Refuses negative numbers, fractions such as 7.5 and numbers written as strings.
        if (!v->is_number_unsigned()) {
            if (error.empty())
                error = std::string("invalid type for field `") + key + "`: expected an unsigned integer";
            return std::nullopt;
        }
        return v->get<std::uint64_t>();
    }
};

Result<AuthUser> read_user(const Json& value, std::string_view body) {
    if (!value.is_object()) return Error{"invalid type: expected an object" + end_position(body)};
    FieldReader r{value, body, {}};
    auto id = r.unsigned_number("id");
    // The one field here that may be missing.
    auto uid = r.text("account_uid", false);
    auto username = r.text("username", true);
    auto nickname = r.text("nickname", true);
    // Must come before the line below: with no error recorded, all four optionals hold a value and
    // can be dereferenced.
    if (!r.error.empty()) return Error{r.error};
    return AuthUser{*id, *uid, *username, *nickname};
}

// libcurl's global set-up, once per process (main may have done it already; it counts).
void global_init() {
    // Calls from several threads run the set-up once, and the others wait until it has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The environment's no_proxy list plus loopback: the local relay is always reached directly.
std::string no_proxy_list() {
    // Setting CURLOPT_NOPROXY makes curl ignore the environment's own list, so that list has to be
    // merged in here.
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v && *v) {
            list.insert(0, 1, ',').insert(0, v);
            break;
        }
    }
    return list;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    // Exactly 1048576 bytes in total are still accepted. Returning a count other than n makes curl
    // stop with a write error, after which perform keeps the status but empties the body.
    if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer: read as no body
    body->append(data, n);
    return n;
}

struct Request {
    Op op;
    const char* method;  // "GET", "POST" or "DELETE"
    std::string path;
    // The bare token; perform puts "Bearer " in front.
    std::optional<std::string> bearer;
    std::optional<std::string> json_body;
    std::chrono::milliseconds limit;
};

struct Reply {
    // Stays 0 until a response status arrives. perform reports that as unreachable, so no caller
    // sees a Reply with 0.
    long status = 0;
    std::string body;
};

// The address must be absolute http or https: no scheme is guessed, file: is refused.
std::optional<std::string> check_url(const std::string& url) {
    // The result is the reason for a refusal, or nothing if the address is accepted. This check
    // comes first because c_str() below would end at an embedded NUL and leave the rest
    // unexamined.
    if (has_control_chars(url)) return "the address contains control characters";
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return "out of memory";
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return curl_url_strerror(rc);
    }
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        return "URL using bad/illegal format or missing URL";
    }
    // Copied before the release, because curl allocated the text and it must go back through
    // curl_free.
    const std::string s = scheme;
    curl_free(scheme);
    if (s != "http" && s != "https") return "Unsupported URL scheme";
    return std::nullopt;
}

// Every https call trusts exactly what the tunnel trusts (curl's own bundle is not loaded).
CURLcode apply_trust(CURL*, void* ssl_ctx, void* user) {
    // curl calls this during the transfer with the pointer set as CURLOPT_SSL_CTX_DATA. A code
    // other than CURLE_OK ends the connection attempt, so no request goes out when the trust could
    // not be applied.
    const auto* trust = static_cast<const platform::TlsTrust*>(user);
    return trust->apply(static_cast<ssl_ctx_st*>(ssl_ctx)).ok() ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Blocks until the transfer ends or the limit runs out. An Error means that no HTTP status was
// obtained; replies such as 401 or 500 come back as an ordinary Reply for the caller to judge.
Result<Reply> perform(const std::string& base, const Request& req, const platform::TlsTrust& trust) {
    global_init();
    // normalize_base strips trailing slashes and each path begins with one, so exactly one stands
    // at the joint.
    const std::string url = normalize_base(base) + req.path;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error{std::string(texts(req.op).client_failed) + "curl_easy_init failed"};

    if (auto bad = check_url(url)) return unreachable(req.op, url, *bad);
    // A line break in the token would end the Authorization header and start another one.
    if (req.bearer && has_control_chars(*req.bearer)) {
        return unreachable(req.op, url, "the login token is not a valid header value");
    }

    struct SlistDeleter {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
        // Appending to an existing list returns the same head. The old pointer has to be released
        // first, or reset would free the list it has just been given.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    if (req.json_body) add_header("Content-Type: application/json");
    if (req.bearer) add_header("Authorization: Bearer " + *req.bearer);
    // An empty value removes the Expect header that curl may add by itself, so a body is sent
    // without waiting for a "100 Continue".
    add_header("Expect:");

    // Starts empty, so a first byte of zero after the transfer means curl left no detail and its
    // general text for the code is used.
    char errbuf[CURL_ERROR_SIZE] = {0};
    Reply reply;
    const std::string no_proxy = no_proxy_list();
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 3xx status comes back as it is and counts as a failure, and
    // the token and password go to no other address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which a program with several threads needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, connecting included.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.limit.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    // Null clears curl's default certificate paths, leaving apply_trust as the one that fills the
    // context.
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, apply_trust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
    // Only DELETE has to be named: GET is curl's default, and setting a body below turns the
    // request into a POST. With both set, the DELETE carries the body.
    if (std::string_view(req.method) == "DELETE") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    if (req.json_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.json_body->size()));
        // curl does not copy this text, so req must stay alive until the transfer is over.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.json_body->c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    // Read whatever rc says, because a transfer can break off after the status has arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.status == 0) {
        // No status arrived: the server was not reached (or did not answer in time).
        const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return unreachable(req.op, url, why);
    }
    // A 200 with a broken or oversized body thus makes login report a parse failure, not an
    // unreachable server. delete_account still succeeds, since it goes by the status alone.
    if (rc != CURLE_OK) reply.body.clear();  // the body could not be read to its end
    // The body may end up in an error text, which must be valid UTF-8.
    reply.body = utf8::lossy(reply.body);
    return reply;
}

// The relay's own "error" text when the body is a JSON object holding one as a string.
std::optional<std::string> relay_error_text(const std::string& body) {
    // This parse sets no depth limit of its own, so the scan has to come first. Malformed text
    // gives a discarded value, not an exception, and the is_object test below turns that away.
    if (!nesting_within(body, kMaxNesting)) return std::nullopt;
    Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The relay's own text is preferred and then shown alone, without the status. T appears only in
// the return type, so callers have to name it.
template <class T>
Result<T> failure_from_status(Op op, const Reply& reply) {
    if (auto text = relay_error_text(reply.body)) return Error{*text};
    return fallback(op, reply.status, reply.body);
}

// Shared by login and registration, which differ in path, body and error wording but get the same
// kind of reply.
Result<AuthResponse> auth_call(Op op, std::string_view base, const std::string& path, const Json& body,
                               const ClientLimits& limits, const platform::TlsTrust& trust) {
    Request req{op, "POST", path, std::nullopt, json::dump(body), limits.auth};
    auto reply = perform(std::string(base), req, trust);
    if (!reply) return Error{reply.error()};
    if (reply->status < 200 || reply->status > 299) return failure_from_status<AuthResponse>(op, *reply);
    auto parsed = parse_auth_response(reply->body);
    if (!parsed) return Error{texts(op).parse_failed + parsed.error()};
    return parsed;
}

}  // namespace

// Blanks go first, then every trailing slash: " host// " gives "host", and "/" gives an empty
// string. The view points into the caller's text, so the result is copied out.
std::string normalize_base(std::string_view base) {
    std::string_view t = utf8::trim(base);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

// Expects the user object itself as the whole body, not wrapped in a "user" field as in a login
// reply.
Result<AuthUser> parse_auth_user(std::string_view body) {
    std::string error;
    auto value = read_json(body, &error);
    if (!value) return Error{error};
    return read_user(*value, body);
}

// The token is checked before the user, so a reply lacking both names the token. Positions in
// errors refer to the end of the whole body, also for fields inside the user.
Result<AuthResponse> parse_auth_response(std::string_view body) {
    std::string error;
    auto value = read_json(body, &error);
    if (!value) return Error{error};
    if (!value->is_object()) return Error{"invalid type: expected an object" + end_position(body)};
    FieldReader r{*value, body, {}};
    auto token = r.text("token", true);
    if (!r.error.empty()) return Error{r.error};
    const Json* user = r.find("user");
    if (!user) return Error{"missing field `user`" + end_position(body)};
    auto parsed_user = read_user(*user, body);
    if (!parsed_user) return Error{parsed_user.error()};
    return AuthResponse{*token, *parsed_user};
}

Result<AuthResponse> login(std::string_view base, std::string_view username, std::string_view password,
                           const ClientLimits& limits, const platform::TlsTrust& trust) {
    Json body = Json::object();
    // The name is trimmed here and on registration alike, so stray blanks cannot make the two
    // differ. The password is sent exactly as given.
    body["username"] = std::string(utf8::trim(username));
    body["password"] = std::string(password);
    return auth_call(Op::Login, base, "/api/v1/auth/login", body, limits, trust);
}

Result<AuthResponse> register_account(std::string_view base, std::string_view username,
                                      std::string_view password, std::string_view nickname,
                                      const ClientLimits& limits, const platform::TlsTrust& trust) {
    Json body = Json::object();
    body["username"] = std::string(utf8::trim(username));
    body["password"] = std::string(password);
    body["nickname"] = std::string(utf8::trim(nickname));
    return auth_call(Op::Register, base, "/api/v1/auth/register", body, limits, trust);
}

Result<AuthUser> fetch_profile(std::string_view base, std::string_view token, const ClientLimits& limits,
                               const platform::TlsTrust& trust) {
    Request req{Op::Profile, "GET", "/api/v1/auth/me", std::string(token), std::nullopt, limits.profile};
    auto reply = perform(std::string(base), req, trust);
    if (!reply) return Error{reply.error()};
    if (reply->status < 200 || reply->status > 299) return failure_from_status<AuthUser>(Op::Profile, *reply);
    auto user = parse_auth_user(reply->body);
    if (!user) return Error{texts(Op::Profile).parse_failed + user.error()};
    return user;
}

Result<void> delete_account(std::string_view base, std::string_view token, std::string_view password,
                            const ClientLimits& limits, const platform::TlsTrust& trust) {
    Json body = Json::object();
    body["password"] = std::string(password);
    Request req{Op::Delete,         "DELETE",         "/api/v1/auth/account",
                std::string(token), json::dump(body), limits.auth};
    auto reply = perform(std::string(base), req, trust);
    if (!reply) return Error{reply.error()};
    // The body of a success is not looked at, so an empty 204 reply is as good as a 200 with
    // content.
    if (reply->status >= 200 && reply->status <= 299) return {};
    if (auto text = relay_error_text(reply->body)) return Error{*text};
    return fallback(Op::Delete, reply->status, reply->body);
}

Result<AuthResponse> HttpAccountApi::login(const std::string& base, const std::string& username,
                                           const std::string& password) {
    // The account:: prefix is needed: inside the class the bare name would find this method, not
    // the free function. The same goes for the three methods below.
    return account::login(base, username, password, limits_, trust_);
}

Result<AuthResponse> HttpAccountApi::register_account(const std::string& base, const std::string& username,
                                                      const std::string& password,
                                                      const std::string& nickname) {
    return account::register_account(base, username, password, nickname, limits_, trust_);
}

Result<AuthUser> HttpAccountApi::fetch_profile(const std::string& base, const std::string& token) {
    return account::fetch_profile(base, token, limits_, trust_);
}

Result<void> HttpAccountApi::delete_account(const std::string& base, const std::string& token,
                                            const std::string& password) {
    return account::delete_account(base, token, password, limits_, trust_);
}

}  // namespace larkhome::account
