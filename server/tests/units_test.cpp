// Pure logic of the relay: ids, tokens, passwords, CORS, paging, validation,
// timestamps, routing, configuration and the relay's memory budgets.
#include "config.h"
#include "database/db.h"
#include "database/like_pattern.h"
#include "database/search_cache.h"
#include "database/search_rows.h"
#include "handlers/catalogue_query.h"
#include "handlers/request_body.h"
#include "larkhome/common/json.h"
#include "http/context.h"
#include "http/cors.h"
#include "http/log_text.h"
#include "http/router.h"
#include "memory_trim.h"
#include "middleware/auth.h"
#include "tokens/jwt.h"
#include "tokens/token_keys.h"
#include "models/models.h"
#include "models/snowflake.h"
#include "tunnel/byte_budget.h"
#include "tunnel/chunk_pool.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

using namespace larkhome::server;

// ---- snowflake ids ----------------------------------------------------------------

TEST(Snowflake, LayoutOfKnownMoment) {
    // An id packs milliseconds since the epoch above bit 22, the node above bit 12 and the
    // sequence in the low 12 bits. Here that is (1 << 22) + (1 << 12) + 0 = 4194304 + 4096 =
    // 4198400. Moving a field changes this number.
    models::SnowflakeGenerator gen(1);
    // 2024-01-01T00:00:00.001Z, node 1, sequence 0.
    EXPECT_EQ(gen.Next(models::kSnowflakeEpochMs + 1), 4198400u);
}

// One millisecond has room for 4096 sequence numbers. The 4097th request must not wait for a clock
// that never moves in this test, so the generator has to borrow the following millisecond.
TEST(Snowflake, SequenceWrapsIntoNextMillisecondWithoutWaiting) {
    models::SnowflakeGenerator gen(3);
    const std::int64_t ms = models::kSnowflakeEpochMs + 5000;
    std::uint64_t last = 0;
    std::set<std::uint64_t> seen;
    for (int i = 1; i <= 4097; ++i) {
        std::uint64_t id = gen.Next(ms);  // the clock stands still
        // Strictly greater covers both order and uniqueness from one call to the next, including
        // the step across the wrap.
        EXPECT_GT(id, last);
        last = id;
        seen.insert(id);
        // The 4096th id has used up the 12 sequence bits: they hold 4095, all ones.
        if (i == 4096) {
            EXPECT_EQ(id & 4095, 4095u);
        }
        // The call after that starts again at sequence 0 and counts as millisecond 5001, although
        // the time passed in is still 5000. The node, 3, must stay untouched in its ten bits: an
        // overflowing sequence may not carry into it.
        if (i == 4097) {
            EXPECT_EQ(id & 4095, 0u);
            EXPECT_EQ(static_cast<std::int64_t>(id >> 22), 5001);
            EXPECT_EQ((id >> 12) & 1023, 3u);
        }
    }
    EXPECT_EQ(seen.size(), 4097u);
}

// The second call passes a time one second earlier than the first. The generator keeps its last
// time part, 10000, and grows through the sequence, so ids given out later still sort later.
TEST(Snowflake, ClockSteppingBackNeverDecreasesIds) {
    models::SnowflakeGenerator gen(1);
    const std::uint64_t a = gen.Next(models::kSnowflakeEpochMs + 10000);
    const std::uint64_t b = gen.Next(models::kSnowflakeEpochMs + 9000);
    EXPECT_GT(b, a);
    EXPECT_EQ(b >> 22, a >> 22);
}

TEST(Snowflake, NodeIdParsing) {
    // A whole number is cut to its low ten bits: 2049 = 2 * 1024 + 1 gives 1, 1024 gives 0 and -1,
    // all bits set, gives 1023. Text that is no whole number, or too large for 64 bits, falls back
    // to node 1. Blanks around the number and one sign are accepted.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"2049", 1},
        {"abc", 1},
        {"", 1},
        {"   ", 1},
        {"-1", 1023},
        {" 5 ", 5},
        {"+7", 7},
        {"1024", 0},
        {"12x", 1},
        {"+-3", 1},
        {"99999999999999999999", 1},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(models::ParseSnowflakeNodeID(text), want) << text;
}

TEST(Snowflake, BlankAccountNumberGetsFreshId) {
    models::User u;
    // An account number of blanks counts as missing, just as an empty one would, so the blanks
    // must not be stored as the number.
    u.AccountUID = "   ";
    models::SnowflakeGenerator ids(1);
    u.BeforeCreate(ids);
    // The digit check below would also pass for an empty string, so emptiness is ruled out first.
    EXPECT_FALSE(u.AccountUID.empty());
    EXPECT_EQ(u.AccountUID.find_first_not_of("0123456789"), std::string::npos);
    models::User kept;
    kept.AccountUID = "42";
    kept.BeforeCreate(ids);
    EXPECT_EQ(kept.AccountUID, "42");
}

// ---- tokens -------------------------------------------------------------------------

namespace {
const std::string kKey = "test-signing-key-0123456789-abcdefghijk";
// A fixed clock for the tokens made by hand. The exp value 1762592000 in the JSON texts below is
// this plus 2592000 seconds, which is 30 days; change one and the others must follow.
constexpr std::int64_t kNow = 1760000000;

// Declared early because the token tests need it, defined near the end in another unnamed
// namespace block of the same file. It signs any header and claims, which GenerateTokenWith offers
// no way to do.
std::string SignRaw(const std::string& header_json, const std::string& claims_json, const std::string& key,
                    const char* md_name);
}  // namespace

TEST(Token, RoundTripAndClaimOrder) {
    const std::string token = tokens::GenerateTokenWith(7, "alice", kKey, kNow);
    auto claims = tokens::ParseTokenWith(token, kKey, kNow + 10);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->UserID, 7u);
    EXPECT_EQ(claims->Username, "alice");
    EXPECT_EQ(claims->ExpiresAt, kNow + 2592000);
    EXPECT_EQ(claims->IssuedAt, kNow);
    // A token is header, payload and signature joined by two dots. The payload starts one past the
    // first dot and is dot2 - dot1 - 1 characters long.
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    // The decoded parts are compared as text, not as parsed JSON, so the order of the members and
    // the lack of blanks are part of what is held fixed.
    EXPECT_EQ(*tokens::Base64UrlDecode(token.substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(*tokens::Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"user_id":7,"username":"alice","iss":"lark_home","exp":1762592000,"iat":1760000000})");
    // Padding is left off in all three parts, which keeps the token usable in a URL as it is.
    EXPECT_EQ(token.find('='), std::string::npos);
}

TEST(Token, RefusedTokens) {
    const std::string good = tokens::GenerateTokenWith(7, "alice", kKey, kNow);
    const std::string claims =
        R"({"user_id":7,"username":"alice","iss":"lark_home","exp":1762592000,"iat":1760000000})";
    std::string tampered = good;
    // This flips the lowest bit of the payload's fifth character, turning 'c' into 'b'. Both
    // belong to the Base64 alphabet, so the part still decodes and the unchanged signature is what
    // has to give it away.
    tampered[good.find('.') + 5] ^= 1;
    // The tokens from SignRaw carry a signature that is right for their own bytes and algorithm.
    // Their refusal therefore has to come from the header or the claims, not from a failed
    // signature. Each row brings its own moment, which lets the expiry rows reuse the good token.
    struct Case {
        const char* what;
        std::string token;
        std::int64_t now;
    } cases[] = {
        {"another key", tokens::GenerateTokenWith(7, "alice", "other-key", kNow), kNow},
        {"expiry reached", good, kNow + 2592000},
        {"expired one second ago", good, kNow + 2592001},
        {"tampered payload", tampered, kNow},
        {"alg none",
         tokens::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + tokens::Base64UrlEncode(claims) +
             ".",
         kNow},
        {"HS512 with the same key", SignRaw(R"({"alg":"HS512","typ":"JWT"})", claims, kKey, "SHA512"), kNow},
        {"wrong issuer",
         SignRaw(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":7,"iss":"someone","exp":1762592000})", kKey,
                 "SHA256"),
         kNow},
        {"no expiry",
         SignRaw(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":7,"iss":"lark_home"})", kKey, "SHA256"),
         kNow},
        {"not yet valid",
         SignRaw(R"({"alg":"HS256","typ":"JWT"})",
                 R"({"user_id":7,"iss":"lark_home","exp":1762592000,"nbf":1760000100})", kKey, "SHA256"),
         kNow},
        {"user id as text",
         SignRaw(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":"7","iss":"lark_home","exp":1762592000})",
                 kKey, "SHA256"),
         kNow},
        {"two parts", good.substr(0, good.rfind('.')), kNow},
        {"garbage", "not-a-token", kNow},
    };
    for (const auto& c : cases) EXPECT_FALSE(tokens::ParseTokenWith(c.token, kKey, c.now)) << c.what;
    // The last second before expiry still passes, while the table refuses the expiry second
    // itself: exp is the first moment at which a token is no longer valid. This also shows that
    // the parser does not simply refuse everything.
    EXPECT_TRUE(tokens::ParseTokenWith(good, kKey, kNow + 2592000 - 1));
}

TEST(Token, Base64UrlIsStrict) {
    // Lengths 0 to 4 go through each remainder of a division by three, which decides how many
    // characters the last group has. The bytes ff fe encode as "__4", using a character that plain
    // Base64 does not have.
    for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
        EXPECT_EQ(*tokens::Base64UrlDecode(tokens::Base64UrlEncode(s)), s);
    }
    // Four ways to be malformed: a '+' from the plain alphabet, padding, a lone character (6 bits,
    // less than a byte) and stray bits. "Zg" is the encoding of "f"; "Zh" would give the same byte
    // with 0001 left over, so accepting it would allow two spellings of one value.
    EXPECT_FALSE(tokens::Base64UrlDecode("ab+c"));
    EXPECT_FALSE(tokens::Base64UrlDecode("abc="));
    EXPECT_FALSE(tokens::Base64UrlDecode("a"));
    EXPECT_FALSE(tokens::Base64UrlDecode("Zh"));  // non-zero leftover bits
}

TEST(Token, GeneratedKeyFileIsPrivateAndReused) {
    larkhome::test::TempDir dir;
    const std::string path = dir.file("lark_home.jwt_secret");
    const std::string first = tokens::LoadOrCreateSecretFile(path);
    EXPECT_GE(first.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for group or others, whatever the umask of the test run.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The second call has to read the stored key back. A fresh key here would end all sessions at
    // each restart.
    EXPECT_EQ(tokens::LoadOrCreateSecretFile(path), first);
    // The folder is not created on the way, and the failure is thrown instead of handing out a key
    // that was not stored. TokenKeys::Decide turns the same situation into a temporary key, as the
    // next test shows.
    EXPECT_THROW(tokens::LoadOrCreateSecretFile(dir.file("missing-folder/key")), std::runtime_error);
}

TEST(Token, KeysOfTheConfigurationSignAndCheck) {
    larkhome::test::TempDir dir;
    // Decide takes the configured key and the database's path. The key file belongs in the
    // database's folder, which is why the test looks for it beside relay.db.
    const auto configured = tokens::TokenKeys::Decide("configured-key", dir.file("relay.db"));
    EXPECT_EQ(configured.key(), "configured-key");
    EXPECT_FALSE(std::filesystem::exists(dir.file("lark_home.jwt_secret")));  // a set key writes no file

    const auto generated = tokens::TokenKeys::Decide("", dir.file("relay.db"));
    // Only the first 64 characters of the file are the key, so anything that follows them in the
    // file must not become part of it.
    EXPECT_EQ(generated.key(), larkhome::test::ReadFile(dir.file("lark_home.jwt_secret")).substr(0, 64));
    EXPECT_EQ(tokens::TokenKeys::Decide("", dir.file("relay.db")).key(), generated.key());  // kept

    const auto claims = generated.Check(generated.Issue(7, "alice"));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->UserID, 7u);
    EXPECT_EQ(claims->Username, "alice");
    // The token is sound in itself but signed with the other key, so the two objects must not
    // accept each other's tokens.
    EXPECT_FALSE(configured.Check(generated.Issue(7, "alice")));

    // No place to keep a key: one for this run only.
    const auto temporary = tokens::TokenKeys::Decide("", dir.file("missing-folder/relay.db"));
    // A folder that cannot be written must not stop the relay: the key has the usual length but
    // was not read from a file.
    EXPECT_EQ(temporary.key().size(), 64u);
    EXPECT_NE(temporary.key(), generated.key());
}

// A token checked once is kept per thread as verified: a second check must
// still refuse it under another key and once it has run out.
TEST(Token, AVerifiedTokenIsCheckedAgainForKeyAndTime) {
    const tokens::TokenKeys keys("key-one-0123456789abcdef0123456789");
    const tokens::TokenKeys other("key-two-0123456789abcdef0123456789");
    // Check takes no time argument and reads the real clock, so this test cannot use kNow. A token
    // expires at its issue time plus the lifetime; issuing it at now + 2 - lifetime puts the
    // expiry at now + 2.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Runs out two seconds from now.
    const std::string token =
        tokens::GenerateTokenWith(9, "ida", keys.key(), now + 2 - tokens::kTokenLifetimeSeconds);
    ASSERT_TRUE(keys.Check(token));
    ASSERT_TRUE(keys.Check(token));  // the kept answer
    // Asked on the same thread, right after the first key's answer was kept. An answer remembered
    // by the token's text alone would wrongly pass here.
    EXPECT_FALSE(other.Check(token));
    // A refusal under another key must not spoil the answer for the right one.
    EXPECT_TRUE(keys.Check(token));
    // The wait polls until the token runs out, with a ten second limit so that a failure ends the
    // test instead of hanging it. The steady clock keeps that limit independent of changes to the
    // system time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (keys.Check(token) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop also ends when the time limit is reached, so the refusal is checked once more here.
    EXPECT_FALSE(keys.Check(token));
    EXPECT_FALSE(keys.Check(token + "x"));
}

// ---- passwords -------------------------------------------------------------------------

TEST(Password, BcryptHashAndCheck) {
    auto hash = middleware::HashPassword("secret1");
    ASSERT_TRUE(hash);
    // rfind with start position 0 can match only at the very beginning, which makes it a prefix
    // test. The 10 is bcrypt's cost, meaning 2^10 rounds.
    EXPECT_EQ(hash->rfind("$2b$10$", 0), 0u);
    EXPECT_TRUE(middleware::CheckPassword("secret1", *hash));
    EXPECT_FALSE(middleware::CheckPassword("secret2", *hash));
    EXPECT_FALSE(middleware::CheckPassword("", *hash));
}

TEST(Password, UnknownAccountsAreCheckedAgainstADummyOfTheSameCost) {
    // With no account there is no hash to check, and an immediate refusal would tell by its speed
    // that the name is unknown. Checking a dummy of the same kind and cost takes the same work, so
    // raising the cost in HashPassword means renewing this constant too.
    const std::string dummy = middleware::kDummyPasswordHash;
    auto real = middleware::HashPassword("secret1");
    ASSERT_TRUE(real);
    EXPECT_EQ(dummy.substr(0, 7), real->substr(0, 7));  // "$2b$10$": same kind, same cost
    EXPECT_EQ(dummy.size(), real->size());
    // A null hash stands for an unknown account: the answer is false whatever the password, even
    // if it happened to fit the dummy.
    EXPECT_FALSE(middleware::CheckPasswordOrDummy("secret1", nullptr));
    EXPECT_FALSE(middleware::CheckPasswordOrDummy("", nullptr));
    EXPECT_TRUE(middleware::CheckPasswordOrDummy("secret1", &*real));
    EXPECT_FALSE(middleware::CheckPasswordOrDummy("secret2", &*real));
}

TEST(Password, LongPasswordsAndForeignHashesNeverPass) {
    // 72 bytes is the longest input bcrypt takes into account, so this password is the last one
    // that is accepted whole.
    const std::string at_limit(72, 'a');
    auto hash = middleware::HashPassword(at_limit);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(middleware::CheckPassword(at_limit, *hash));
    // A 73rd byte would be ignored by bcrypt: refused instead of cut.
    EXPECT_FALSE(middleware::HashPassword(at_limit + "b"));
    // The first 72 bytes equal the hashed password, so a check that let bcrypt cut the input would
    // return true. CheckPassword needs the length rule as well as HashPassword.
    EXPECT_FALSE(middleware::CheckPassword(at_limit + "b", *hash));
    // Not bcrypt: plain text, MD5-crypt, SHA-512-crypt, empty.
    for (const std::string& foreign :
         {std::string("secret1"), std::string("$1$abcdefgh$abcdefghijklmnopqrstuv"),
          std::string("$6$salt$") + std::string(86, 'a'), std::string()}) {
        // The first of these equals the password itself, so a plain comparison would let it in.
        // The crypt forms are ones a system's crypt function may understand, which is why the kind
        // of hash has to be checked before it is used.
        EXPECT_FALSE(middleware::CheckPassword("secret1", foreign)) << foreign;
    }
}

// ---- CORS ---------------------------------------------------------------------------------

TEST(Cors, Decisions) {
    using Kind = http::CorsDecision::Kind;
    // No Origin header (nullopt), or one whose host and port equal the Host header, needs no CORS
    // answer; http and https make no difference there. A different port already counts as foreign:
    // relay:8098 against relay:8099. For a foreign origin, OPTIONS is a preflight and the other
    // methods are actual requests.
    struct Case {
        const char* method;
        std::optional<std::string> origin;
        const char* host;
        Kind want;
    } cases[] = {
        {"GET", std::nullopt, "relay:8099", Kind::kNone},
        {"OPTIONS", std::nullopt, "relay:8099", Kind::kNone},
        {"GET", "http://relay:8099", "relay:8099", Kind::kNone},
        {"OPTIONS", "https://relay:8099", "relay:8099", Kind::kNone},
        {"GET", "http://phone.app", "relay:8099", Kind::kActual},
        {"DELETE", "http://relay:8098", "relay:8099", Kind::kActual},
        {"OPTIONS", "http://phone.app", "relay:8099", Kind::kPreflight},
    };
    for (const auto& c : cases) {
        auto d = http::DecideCors(c.method, c.origin, c.host);
        EXPECT_EQ(d.kind, c.want) << c.method << " " << c.origin.value_or("-");
    }
    auto pre = http::DecideCors("OPTIONS", std::string("http://phone.app"), "relay");
    const http::Headers want_pre = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS"},
        {"Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization,Range"},
        {"Access-Control-Max-Age", "43200"},
    };
    // The whole set is compared, so an additional header fails the test just like a missing one.
    // The max age is in seconds: 43200 is 12 hours.
    EXPECT_EQ(pre.headers, want_pre);
    auto actual = http::DecideCors("GET", std::string("http://phone.app"), "relay");
    const http::Headers want_actual = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "Content-Length,Content-Range,Accept-Ranges,Content-Disposition"},
    };
    // An actual answer lists the headers a page's script may read, such as Content-Range for
    // seeking. The method, header and age lists belong to the preflight alone.
    EXPECT_EQ(actual.headers, want_actual);
}

// ---- paging, sorting, keyword folding -----------------------------------------------

TEST(CatalogueQuery, PagingAndSort) {
    // Text that is no whole number, and numbers below 1, give page 1; larger ones stop at
    // 1000000000. The last two rows sit on either side of the signed 64-bit limit: the first still
    // parses and is capped, the second does not fit and counts as unreadable, hence 1. Unlike the
    // node id, a leading blank is not accepted.
    const std::pair<const char*, std::int64_t> pages[] = {{"", 1},
                                                          {"0", 1},
                                                          {"-3", 1},
                                                          {"abc", 1},
                                                          {"2", 2},
                                                          {"+4", 4},
                                                          {"1.5", 1},
                                                          {" 2", 1},
                                                          {"1000000000", 1000000000},
                                                          {"1000000001", 1000000000},
                                                          {"9223372036854775807", 1000000000},
                                                          {"9223372036854775808", 1}};
    for (const auto& [text, want] : pages) EXPECT_EQ(handlers::ParsePage(text), want) << text;
    // Sizes from 1 to 500 are taken as given. One out of range falls back to 100 and is not moved
    // to the nearest limit: 501 gives 100, not 500.
    const std::pair<const char*, std::int64_t> sizes[] = {{"", 100}, {"1000", 100}, {"-5", 100},  {"0", 100},
                                                          {"1", 1},  {"500", 500},  {"501", 100}, {"x", 100}};
    for (const auto& [text, want] : sizes) EXPECT_EQ(handlers::ParsePageSize(text), want) << text;
    // The name selects one of a few fixed SQL texts, and the request's own words do not become
    // part of the result. The match is exact, so "NAME" gets the default order. The closing id
    // settles ties; without it rows with equal names could change places between two pages.
    EXPECT_STREQ(handlers::SortClause("name"), "LOWER(name), id");
    EXPECT_STREQ(handlers::SortClause("size"), "size DESC, id");
    EXPECT_STREQ(handlers::SortClause("NAME"), "created_at DESC, id");
    EXPECT_STREQ(handlers::SortClause("name; DROP TABLE users"), "created_at DESC, id");
}

TEST(CatalogueQuery, LowerUnicode) {
    EXPECT_EQ(handlers::LowerUnicode("MP3"), "mp3");
    // Latin letters with accents, Greek and Cyrillic are folded too, which a byte-wise tolower
    // would not manage.
    EXPECT_EQ(handlers::LowerUnicode("ÀBÇ Ωmega ДОМ"), "àbç ωmega дом");
    // The LIKE wildcards '_' and '%' pass through unchanged, because the keyword is still a
    // pattern after folding.
    EXPECT_EQ(handlers::LowerUnicode("中文 a_C%"), "中文 a_c%");
    // A byte that is not UTF-8 stays where it is while the letters around it are folded. The
    // literal is split in two because 'B' is a hex digit, and "\xffB" would be read as one long
    // escape.
    EXPECT_EQ(handlers::LowerUnicode(std::string("A\xff"
                                                 "B")),
              std::string("a\xff"
                          "b"));
}

// ---- request body rules ----------------------------------------------------------------

TEST(RequestBody, DeepOrRepeatedJson) {
    // 60000 nested arrays would exhaust the stack of a parser that recurses without a limit. The
    // body must be refused with a message about the nesting.
    std::map<std::string, std::string> v;
    auto deep = handlers::BindJSON(
        R"({"username":)" + std::string(60000, '[') + std::string(60000, ']') + R"(,"password":"secret1"})",
        "RegisterReq", {{"username", "Username", true, 3, 32}}, v);
    ASSERT_TRUE(deep);
    EXPECT_NE(deep->find("nesting"), std::string::npos) << *deep;
    // The map is reused, so anything the refused body may have left in it goes first.
    v.clear();
    // A key given twice keeps its last value.
    EXPECT_FALSE(handlers::BindJSON(R"({"username":"first","username":"second"})", "RegisterReq",
                                    {{"username", "Username", true, 3, 32}}, v));
    EXPECT_EQ(v["username"], "second");
}

TEST(RequestBody, ValidationMessages) {
    // A rule holds the JSON key, the name used in messages, whether it is required, and the
    // shortest and longest length. The nickname is optional, so the bodies below may leave it out
    // without an error.
    const std::vector<handlers::FieldRule> rules = {{"username", "Username", true, 3, 32},
                                                    {"password", "Password", true, 6, 64},
                                                    {"nickname", "Nickname", false, -1, -1}};
    // BindJSON returns no value on success, which becomes an empty string here. Each call gets a
    // fresh map, so no field leaks from one body into the next.
    auto check = [&](const std::string& body) {
        std::map<std::string, std::string> v;
        return handlers::BindJSON(body, "RegisterReq", rules, v).value_or("");
    };
    EXPECT_EQ(check(""), "EOF");
    EXPECT_EQ(check("  \n"), "EOF");
    // Both missing fields are reported at once, in the order of the rules and separated by a line
    // break, rather than stopping at the first.
    EXPECT_EQ(
        check("{}"),
        "Key: 'RegisterReq.Username' Error:Field validation for 'Username' failed on the 'required' tag\n"
        "Key: 'RegisterReq.Password' Error:Field validation for 'Password' failed on the 'required' tag");
    // The limits are inclusive: two characters fall short of the minimum of 3, while "abc" passes
    // in the bodies below. In the same way 65 characters exceed the maximum of 64.
    EXPECT_EQ(check(R"({"username":"ab","password":"secret1"})"),
              "Key: 'RegisterReq.Username' Error:Field validation for 'Username' failed on the 'min' tag");
    EXPECT_EQ(check(R"({"username":"abc","password":")" + std::string(65, 'p') + "\"}"),
              "Key: 'RegisterReq.Password' Error:Field validation for 'Password' failed on the 'max' tag");
    EXPECT_EQ(check(R"({"username":"   ","password":"secret1"})"), "");  // length counted before trimming
    // 30 Chinese characters are 30 characters (90 bytes): the rule passes.
    std::string chinese;
    for (int i = 0; i < 30; ++i) chinese += "密";
    EXPECT_EQ(check(R"({"username":"abc","password":")" + chinese + "\"}"), "");
    // Only the part of the message that names the wrong type is compared, which leaves the rest of
    // the wording free to change.
    EXPECT_NE(check(R"({"username":5,"password":"secret1"})").find("cannot unmarshal number"),
              std::string::npos);
    EXPECT_NE(check("[1,2]").find("cannot unmarshal array"), std::string::npos);
    EXPECT_FALSE(check("{\"username\":").empty());
    std::map<std::string, std::string> v;
    // The key "Username" is matched to the rule "username" without regard to case, and an unknown
    // key is ignored. The value is stored under the rule's spelling, so handlers need to look up
    // just one name.
    EXPECT_FALSE(
        handlers::BindJSON(R"({"Username":"bob","password":"secret1","extra":1})", "RegisterReq", rules, v));
    EXPECT_EQ(v["username"], "bob");
}

TEST(RequestBody, ATrimmedFieldIsCheckedAndHandedBackTrimmed) {
    // The sixth member turns trimming on for this field. The rules of the previous test leave it
    // out, which is why three blanks pass as a username there but not here.
    const std::vector<handlers::FieldRule> rules = {{"username", "Username", true, 3, 32, true}};
    const std::string min_line =
        "Key: 'RegisterReq.Username' Error:Field validation for 'Username' failed on the 'min' tag";
    // The optional pointer receives the value as BindJSON handed it back. It is read through
    // operator[], so a field that was not stored comes out as an empty string.
    auto check = [&](const std::string& name, std::string* stored = nullptr) {
        std::map<std::string, std::string> v;
        auto error =
            handlers::BindJSON(larkhome::json::Json{{"username", name}}.dump(), "RegisterReq", rules, v);
        if (stored) *stored = v["username"];
        return error.value_or("");
    };
    // Six blanks end in the 'min' message and an empty string in the 'required' one: whether a
    // value is present is decided before trimming, its length after.
    EXPECT_EQ(check("      "), min_line);  // blanks alone trim to nothing
    // The ideographic space U+3000, common in Chinese input, is trimmed like a plain blank. That
    // leaves "ab", two characters against a minimum of 3.
    EXPECT_EQ(check("\u3000ab\u3000"), min_line);
    EXPECT_EQ(check(""),
              "Key: 'RegisterReq.Username' Error:Field validation for 'Username' failed on the "
              "'required' tag");
    std::string stored;
    EXPECT_EQ(check("  abc  ", &stored), "");
    EXPECT_EQ(stored, "abc");
    // 34 characters arrive and 32 remain after trimming, exactly the maximum.
    EXPECT_EQ(check(" " + std::string(32, 'a') + " "), "");  // padding does not count
}

// ---- timestamps -------------------------------------------------------------------------

TEST(Timestamp, FormsAndParsing) {
    // The zero time is the first moment of year 1, not 1970, so code that looks for an unset time
    // must compare with it and not with 0 microseconds since the Unix epoch.
    EXPECT_EQ(models::Timestamp::Zero().ToRFC3339(), "0001-01-01T00:00:00Z");
    auto t = models::Timestamp::Parse("2025-03-01T14:05:09.123400Z");
    ASSERT_TRUE(t);
    // The form for clients drops trailing zeros from the fraction, and the whole fraction when it
    // is zero. The storage form keeps all six digits: with a fixed width, comparing texts gives
    // the same order as comparing times.
    EXPECT_EQ(t->ToRFC3339(), "2025-03-01T14:05:09.1234Z");
    EXPECT_EQ(t->ToStorage(), "2025-03-01T14:05:09.123400Z");
    // The parser also takes a blank in place of the 'T' and an offset without minutes. 22:05 at
    // +08 and 16:05 at +02:00 are both 14:05 UTC, so all three texts give the same microseconds.
    EXPECT_EQ(models::Timestamp::Parse("2025-03-01 22:05:09.1234+08")->micros, t->micros);
    EXPECT_EQ(models::Timestamp::Parse("2025-03-01T16:05:09.1234+02:00")->micros, t->micros);
    EXPECT_EQ(models::Timestamp::Parse("0001-01-01 00:00:00+00")->micros, models::Timestamp::kZeroMicros);
    // The zero time has to survive storing and reading, or an unset time would come back as some
    // other moment.
    EXPECT_EQ(models::Timestamp::Parse(models::Timestamp::Zero().ToStorage())->micros,
              models::Timestamp::kZeroMicros);
    EXPECT_EQ(models::Timestamp::Parse("2025-03-01T14:05:09Z")->ToRFC3339(), "2025-03-01T14:05:09Z");
    EXPECT_FALSE(models::Timestamp::Parse("yesterday"));
    EXPECT_FALSE(models::Timestamp::Parse("2025-13-01T00:00:00Z"));
    // Storage text sorts in time order.
    EXPECT_LT(models::Timestamp::Zero().ToStorage(), t->ToStorage());
}

// ---- routing and configuration -------------------------------------------------------------

TEST(Router, OrderSegmentsAndDecoding) {
    http::Router router;
    // Match only looks a route up and never runs the handler, so one empty coroutine serves all
    // routes. The co_return is what makes the lambda a coroutine of the required type.
    auto h = [](http::RequestContext&) -> larkhome::asio::awaitable<void> { co_return; };
    router.Add("GET", "/api/v1/resources/:id", h);
    router.Add("GET", "/api/v1/resources/:id/stream", h);
    router.Add("HEAD", "/api/v1/resources/:id/stream", h);
    router.Add("POST", "/api/v1/resources/upload", h);
    // The literal "upload" is registered for POST alone. For GET the path therefore fits the :id
    // route, and "upload" is taken as the id.
    auto m = router.Match("GET", "/api/v1/resources/upload");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->route->pattern, "/api/v1/resources/:id");
    EXPECT_EQ(m->params.at("id"), "upload");
    EXPECT_EQ(router.Match("POST", "/api/v1/resources/upload")->route->pattern, "/api/v1/resources/upload");
    // Parameters are handed over percent-decoded: "u1_res%20x" becomes "u1_res x".
    EXPECT_EQ(router.Match("GET", "/api/v1/resources/u1_res%20x/stream")->params.at("id"), "u1_res x");
    EXPECT_EQ(router.Match("HEAD", "/api/v1/resources/a/stream")->route->method, "HEAD");
    // HEAD is not answered by a GET route on its own. It matches only where it was registered, as
    // for the stream route.
    EXPECT_FALSE(router.Match("HEAD", "/api/v1/resources/a"));
    // The number of segments must agree and a parameter needs at least one character. An
    // additional segment, an empty id and a slash at the end all fail, and so does an escape that
    // cannot be decoded, such as "%zz".
    EXPECT_FALSE(router.Match("GET", "/api/v1/resources/a/b"));
    EXPECT_FALSE(router.Match("GET", "/api/v1/resources/"));
    EXPECT_FALSE(router.Match("GET", "/api/v1/resources/a/stream/"));
    EXPECT_FALSE(router.Match("GET", "/api/v1/resources/%zz"));
}

TEST(Config, ListenAddressAndQuery) {
    // A bare port gets its colon, one that already has it is left alone, and an empty setting
    // gives the default port.
    EXPECT_EQ(ListenAddressFromPort(""), ":8099");
    EXPECT_EQ(ListenAddressFromPort("9000"), ":9000");
    EXPECT_EQ(ListenAddressFromPort(":9001"), ":9001");
    EXPECT_EQ(ParseListenAddress(":9000")->port, 9000);
    EXPECT_EQ(ParseListenAddress(":9000")->host, "");
    EXPECT_EQ(ParseListenAddress("127.0.0.1:80")->host, "127.0.0.1");
    EXPECT_FALSE(ParseListenAddress(":abc"));
    // A port has 16 bits, so 70000 is refused instead of being cut to 70000 - 65536 = 4464.
    EXPECT_FALSE(ParseListenAddress(":70000"));
    // The order of decoding matters: a written '+' is a blank, while "%2B" is a real plus sign and
    // must not be turned into a blank afterwards. A name without '=' gets an empty value, and a
    // repeated name keeps both of its values.
    auto q = http::ParseQuery("token=a%2Bb&keyword=hello+world&empty=&flag&x=1&x=2");
    const http::QueryParams want = {
        {"token", "a+b"}, {"keyword", "hello world"}, {"empty", ""}, {"flag", ""}, {"x", "1"}, {"x", "2"}};
    EXPECT_EQ(q, want);
    const http::QueryParams nul_dropped = {{"a", "1"}, {"b", "2"}};
    // A pair whose name or value decodes to text with a NUL is dropped whole. Cutting at the NUL
    // would turn the first pair into token=abc, a value the client did not send.
    EXPECT_EQ(http::ParseQuery("token=abc%00junk&a=1&x%00=y&b=2&c=%00"), nul_dropped);
    // Carriage return and line feed are removed, so a file name cannot end the header line and
    // begin one of its own.
    EXPECT_EQ(http::SanitizeHeaderValue("inline; filename=\"a\r\nSet-Cookie: x\""),
              "inline; filename=\"aSet-Cookie: x\"");
}

namespace {
// A configuration source over a fixed table, as the environment would give it.
ConfigSource Settings(std::map<std::string, std::string> values) {
    // The table is moved into the lambda, since the source outlives this function's parameter. A
    // missing name gives an empty string, so ReadConfig cannot tell an absent setting from an
    // empty one.
    return [values = std::move(values)](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
}
}  // namespace

TEST(Config, RelayLimits) {
    const RelayLimits defaults = ReadConfig(Settings({})).limits;
    EXPECT_EQ(defaults.read_timeout, std::chrono::seconds(30));
    EXPECT_EQ(defaults.write_timeout, std::chrono::seconds(30));
    EXPECT_EQ(defaults.shutdown_grace, std::chrono::seconds(5));
    EXPECT_EQ(defaults.max_connections_per_address, 64u);
    // Blanks around a number are accepted. Zero has two meanings here: for a time it is no usable
    // value and leaves the default, for the connections per address it switches the cap off.
    const RelayLimits set = ReadConfig(Settings({
                                           {"READ_TIMEOUT_MS", " 250 "},
                                           {"WRITE_TIMEOUT_MS", "-5"},  // unreadable: the default stays
                                           {"SHUTDOWN_GRACE_MS", "0"},  // zero: the default stays
                                           {"MAX_CONNECTIONS_PER_ADDRESS", "0"},  // no cap
                                       }))
                                .limits;
    EXPECT_EQ(set.read_timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(set.write_timeout, std::chrono::seconds(30));
    EXPECT_EQ(set.shutdown_grace, std::chrono::seconds(5));
    EXPECT_EQ(set.max_connections_per_address, 0u);
}

TEST(Config, TunnelTimings) {
    // A default-built value serves as the reference, so reading an empty configuration must not
    // alter what the struct itself sets.
    const tunnel::TunnelTimings built;
    const tunnel::TunnelTimings defaults = ReadConfig(Settings({})).tunnel;
    EXPECT_EQ(defaults.write_timeout, built.write_timeout);
    EXPECT_EQ(defaults.stream_idle, std::chrono::seconds(30));
    EXPECT_EQ(defaults.reply_queue_capacity, 256u);
    // Each setting has a number of its own, so a value read into the wrong field shows up. The
    // queue counts messages and the budget megabytes; the others are milliseconds.
    const tunnel::TunnelTimings set = ReadConfig(Settings({
                                                     {"TUNNEL_WRITE_TIMEOUT_MS", "300"},
                                                     {"TUNNEL_QUEUE_FULL_WAIT_MS", "200"},
                                                     {"STREAM_IDLE_TIMEOUT_MS", "400"},
                                                     {"LYRIC_TIMEOUT_MS", "500"},
                                                     {"UPLOAD_ANSWER_TIMEOUT_MS", "600"},
                                                     {"TUNNEL_REPLY_QUEUE", "4"},
                                                     {"REPLY_BUDGET_MB", "16"},
                                                 }))
                                          .tunnel;
    EXPECT_EQ(set.write_timeout, std::chrono::milliseconds(300));
    EXPECT_EQ(set.queue_full_wait, std::chrono::milliseconds(200));
    EXPECT_EQ(set.stream_idle, std::chrono::milliseconds(400));
    EXPECT_EQ(set.lyric_wait, std::chrono::milliseconds(500));
    EXPECT_EQ(set.upload_answer, std::chrono::milliseconds(600));
    EXPECT_EQ(set.reply_queue_capacity, 4u);
    // None of the settings in the table concerns this field, so it must keep its built-in value
    // when the others change.
    EXPECT_EQ(set.read_limit, built.read_limit);
    // A queue of no messages could never hold a reply: the default stays.
    EXPECT_EQ(ReadConfig(Settings({{"TUNNEL_REPLY_QUEUE", "0"}})).tunnel.reply_queue_capacity, 256u);
    // The setting's megabytes are units of 2^20 bytes: 64 << 20 is 67108864. A setting of 0 also
    // leads to this default and not to a budget that holds nothing.
    EXPECT_EQ(defaults.reply_budget, 64u << 20);
    EXPECT_EQ(set.reply_budget, 16u << 20);
    EXPECT_EQ(ReadConfig(Settings({{"REPLY_BUDGET_MB", "0"}})).tunnel.reply_budget, 64u << 20);
}

// ---- memory -----------------------------------------------------------------------

TEST(TrimWatch, TrimsOnceABurstHasEnded) {
    struct Step {
        const char* what;
        RelayActivity now;  // released, held, connections, resident
        bool due;
    };
    constexpr std::uint64_t kBurst = TrimWatch::kBurstBytes;
    constexpr std::size_t kGrowth = TrimWatch::kGrowthBytes;
    constexpr std::size_t kMiB = 1u << 20;
    // The steps are one story told to a single watch, so their order matters. Each true moves the
    // marks that later steps are measured against. Connections peak at 300: 200 is more than half
    // and does nothing, 150 is half and is due. From 6 down to 0 is too small a fall. The last
    // step is due because 2 * kBurst + 1000 lies exactly one burst above the kBurst + 1000 of the
    // previous trims.
    const std::vector<Step> steps = {
        {"quiet start", {0, 0, 5, 20 * kMiB}, false},
        {"answers held: busy", {kBurst, 1, 5, 20 * kMiB + kGrowth}, false},
        {"a burst passed, nothing held", {kBurst, 0, 5, 20 * kMiB + kGrowth}, true},
        {"nothing new since the trim", {kBurst, 0, 5, 20 * kMiB + kGrowth}, false},
        {"a little more", {kBurst + 1000, 0, 5, 20 * kMiB + kGrowth}, false},
        {"many connections come", {kBurst + 1000, 0, 300, 30 * kMiB + kGrowth}, false},
        {"some go, not half", {kBurst + 1000, 0, 200, 30 * kMiB + kGrowth}, false},
        {"most are gone", {kBurst + 1000, 0, 150, 30 * kMiB + kGrowth}, true},
        {"the process grew by a burst", {kBurst + 1000, 0, 150, 30 * kMiB + 2 * kGrowth}, true},
        {"a few connections, then none", {kBurst + 1000, 0, 6, 30 * kMiB + 2 * kGrowth}, true},
        {"too few to count", {kBurst + 1000, 0, 0, 30 * kMiB + 2 * kGrowth}, false},
        {"a second burst of bytes", {2 * kBurst + 1000, 0, 0, 30 * kMiB + 2 * kGrowth}, true},
    };
    TrimWatch watch;
    // Due also records what it saw, so it has to be called exactly once per step.
    for (const auto& step : steps) EXPECT_EQ(watch.Due(step.now), step.due) << step.what;
}

// Buffers of a chunk's size are kept up to the limit and come back out; others are freed.
TEST(ChunkPool, KeepsChunkSizedBuffersUpToItsLimit) {
    // At most two buffers are kept, for chunks of 64 KiB.
    tunnel::ChunkPool pool(2, 64 * 1024);
    // Compared with a new string and not with 0, because common libraries give even an empty
    // string some room inside the object.
    EXPECT_EQ(pool.Take().capacity(), std::string().capacity());  // none kept: a new string
    std::string small(100, 'a'), huge(200 * 1024, 'b'), empty;
    // 100 bytes would be of no use to a chunk, and 200 KiB would hold far more memory than one
    // needs. Neither may be kept, nor the empty string.
    pool.Give(std::move(small));
    pool.Give(std::move(huge));
    pool.Give(std::move(empty));
    EXPECT_EQ(pool.kept(), 0u);
    // 60 KiB is near enough to a chunk to be kept. The third buffer finds both places taken and is
    // freed.
    for (int i = 0; i < 3; ++i) pool.Give(std::string(60 * 1024, 'c'));
    EXPECT_EQ(pool.kept(), 2u);
    const std::string taken = pool.Take();
    // The allocated capacity is what makes a kept buffer worth taking, so that is checked here,
    // not its content.
    EXPECT_GE(taken.capacity(), 60u * 1024);
    EXPECT_EQ(pool.kept(), 1u);
}

TEST(ByteBudget, WaitersWakeWhenBytesComeBack) {
    auto budget = tunnel::ByteBudget::Create(100);
    EXPECT_TRUE(budget->TryTake(60));
    // 60 + 60 would pass the capacity of 100. The refusal must leave the count untouched, or the
    // 120 below would come out as 180.
    EXPECT_FALSE(budget->TryTake(60));
    budget->Take(60);  // owed: taken past the capacity
    EXPECT_EQ(budget->used(), 120u);
    auto holder = std::make_shared<std::atomic<std::size_t>>(0);
    // The share takes charge of the 60 bytes already taken by Take: the budget's count does not
    // rise again, only the holder's own counter does. The optional lets the test end the share at
    // a chosen moment.
    std::optional<tunnel::BudgetShare> share(std::in_place, budget, holder, 60);
    EXPECT_EQ(holder->load(), 60u);

    larkhome::asio::io_context io;
    std::atomic<bool> woke{false};
    // The mark is read before the wait begins. Bytes that come back between the two make the mark
    // out of date, and Wait then returns at once instead of missing the wake-up.
    const std::uint64_t mark = budget->Mark();
    auto wait = [&] {
        // An io_context that has run out of work stays stopped, so without restart the second use
        // would run nothing.
        io.restart();
        woke = false;
        larkhome::asio::co_spawn(
            io,
            [&]() -> larkhome::asio::awaitable<void> {
                // One hour is far longer than the test runs, so a wake-up can only come from
                // returned bytes and not from the time limit.
                co_await budget->Wait(mark, std::chrono::hours(1));
                woke = true;
            },
            larkhome::asio::detached);
    };
    wait();
    // This short run lets the coroutine start and reach its wait. Without it the release below
    // would come before anyone was waiting.
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    share.reset();  // the share goes: its bytes come back and the waiter wakes
    // run_for returns as soon as the coroutine is done; the five seconds are only an upper limit
    // for a slow machine.
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(woke);
    EXPECT_EQ(holder->load(), 0u);
    // 120 taken less the share's 60 leaves 60. The released count is a running total of bytes
    // given back, the figure a TrimWatch compares with a burst.
    EXPECT_EQ(budget->used(), 60u);
    EXPECT_EQ(budget->released(), 60u);
    // A wait whose mark is already out of date returns at once.
    wait();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(woke);
}

TEST(ByteBudget, AccountsShareItFairly) {
    auto budget = tunnel::ByteBudget::Create(100);
    constexpr std::uint64_t kA = 1, kB = 2, kC = 3;
    // An account alone takes all that fits.
    tunnel::BudgetShare a1(budget, kA);
    ASSERT_TRUE(a1.TryGrow(70));
    int cuts = 0;
    // The share agrees to be cut and says how. The callback only counts here and gives no bytes
    // back, so the test has to release the share itself later.
    a1.AllowCut([&] { ++cuts; });
    tunnel::BudgetShare a2(budget, kA);
    ASSERT_TRUE(a2.TryGrow(20));
    a2.AllowCut([&] { ++cuts; });
    // 70 + 20 leaves 10 bytes free, enough for the 5 that A asks for next.
    EXPECT_EQ(budget->HeldBy(kA), 90u);
    {
        // B waits for 20: A may take no more meanwhile, even what fits.
        tunnel::ByteBudget::Waiting waiting(*budget, kB);
        // The 5 bytes would fit, but B is waiting and holds less than A. Without this refusal an
        // account with many messages could take each freed byte and keep B waiting for good.
        tunnel::BudgetShare a3(budget, kA);
        EXPECT_FALSE(a3.TryGrow(5));
        tunnel::BudgetShare b(budget, kB);
        EXPECT_TRUE(b.TryGrow(5));  // B holds less: it goes first
        b.Release();
        // A holds 90 of a share of 50: its largest message is cut, once; the smaller one stays.
        EXPECT_EQ(budget->CutOverShares(kB, 20), 1u);
        EXPECT_EQ(cuts, 1);
        // The cut message still holds its bytes but is already on its way out. Counting it again
        // would cut the message of 20 as well.
        EXPECT_EQ(budget->CutOverShares(kB, 20), 0u);
        // Asking for more than its share, an account cuts nothing.
        tunnel::ByteBudget::Waiting c_waiting(*budget, kC);
        // With a third account the share falls to 33, and C asks for 40.
        EXPECT_EQ(budget->CutOverShares(kC, 40), 0u);
    }
    // The waiting entries of B and C ended with the block above, so from here A is alone again
    // until the next one.
    a1.Release();
    EXPECT_EQ(budget->HeldBy(kA), 20u);
    // A settled message (read whole, being filed) is never cut, however much it holds.
    a2.Grow(60);  // owed: taken whether it fits or not
    // a2 now holds 20 + 60 = 80, well over a share of 50, and its permission to be cut is still in
    // place. Settle alone is what protects it below.
    a2.Settle();
    tunnel::ByteBudget::Waiting waiting(*budget, kB);
    EXPECT_EQ(budget->CutOverShares(kB, 10), 0u);
    EXPECT_EQ(cuts, 1);
    tunnel::BudgetShare b(budget, kB);
    // 80 + 20 fills the capacity exactly and is allowed. Grow then takes 30 more without asking,
    // which gives the 130 below.
    EXPECT_TRUE(b.TryGrow(20));
    b.Grow(30);
    EXPECT_EQ(budget->used(), 130u);
    b.Release();
    a2.Release();
    EXPECT_EQ(budget->used(), 0u);
    // The counts per account must return to zero along with the total; a remainder would make an
    // account look greedy for as long as the relay runs.
    EXPECT_EQ(budget->HeldBy(kA) + budget->HeldBy(kB), 0u);
}

TEST(Config, ListenDatabaseAndKey) {
    // An empty source shows the settings a relay has when nothing is configured.
    const RelayConfig defaults = ReadConfig(Settings({}));
    EXPECT_EQ(defaults.listen_address, ":8099");
    EXPECT_EQ(defaults.listen_host, "");
    EXPECT_FALSE(defaults.database.use_sqlite);
    EXPECT_EQ(defaults.database.snowflake_node, 1);
    EXPECT_EQ(defaults.jwt_secret, "");
    const RelayConfig set = ReadConfig(Settings({
        {"PORT", "9000"},
        {"LISTEN_HOST", "127.0.0.1"},
        {"USE_SQLITE", "1"},
        {"SQLITE_PATH", "/data/relay.db"},
        {"PG_DSN", "host=db"},
        {"PG_PASSWORD", "pw"},
        {"SNOWFLAKE_NODE_ID", "1025"},
        {"JWT_SECRET", "key"},
    }));
    EXPECT_EQ(set.listen_address, ":9000");
    EXPECT_EQ(set.listen_host, "127.0.0.1");
    EXPECT_TRUE(set.database.use_sqlite);
    EXPECT_EQ(set.database.sqlite_path, "/data/relay.db");
    EXPECT_EQ(set.database.pg_dsn, "host=db");
    EXPECT_EQ(set.database.pg_password, "pw");
    // 1025 keeps its low ten bits, 1025 - 1024 = 1, as in the node id test above.
    EXPECT_EQ(set.database.snowflake_node, 1);
    EXPECT_EQ(set.jwt_secret, "key");
    EXPECT_FALSE(ReadConfig(Settings({{"USE_SQLITE", "true"}})).database.use_sqlite);  // exactly "1"
}

TEST(LogText, ClientTextCannotForgeALine) {
    // Control bytes, the quote, the backslash and DEL become \x and two hex digits; other UTF-8
    // text stays readable. The limit of 256 counts bytes of the input, not of the output: in the
    // last row 254 letters and two line breaks make 256, though they are written as 262
    // characters. The note at the end gives the full length of the input.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.mp3", "plain name.mp3"},
        {"a\n2026/01/01 00:00:00 fake", "a\\x0a2026/01/01 00:00:00 fake"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"quote\" and \\", "quote\\x22 and \\x5c"},
        {"\x7f\x1b[31m", "\\x7f\\x1b[31m"},
        {"中文 ok", "中文 ok"},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(10 * 1024 * 1024, 'a'), std::string(256, 'a') + "…(10485760 bytes)"},
        // Never cut inside a character: 85 three-byte ones fill 255 bytes.
        {std::string(255, 'b') + "中中", std::string(255, 'b') + "…(261 bytes)"},
        {std::string(254, 'b') + "\n\n\n", std::string(254, 'b') + "\\x0a\\x0a…(257 bytes)"},
    };
    // A failure prints the size alone, because one of the texts is 10 MiB long.
    for (const auto& [in, want] : cases) EXPECT_EQ(http::LogText(in), want) << in.size();
}

TEST(Config, PublicBaseURL) {
    struct Case {
        std::map<std::string, std::string> settings;
        const char* want;
    };
    const Case cases[] = {
        {{{"PUBLIC_BASE_URL", "  https://relay.example.org//  "}}, "https://relay.example.org"},
        {{{"PUBLIC_BASE_URL", "https://relay.example.org"}, {"PORT", "9000"}}, "https://relay.example.org"},
        {{{"PUBLIC_BASE_URL", "   "}}, "http://127.0.0.1:8099"},
        {{}, "http://127.0.0.1:8099"},
        {{{"PORT", "9000"}}, "http://127.0.0.1:9000"},
        {{{"PORT", ":9001"}, {"LISTEN_HOST", "192.168.1.20"}}, "http://192.168.1.20:9001"},
        {{{"PORT", "9003"}, {"LISTEN_HOST", "::1"}}, "http://[::1]:9003"},
        {{{"PORT", "9004"}, {"LISTEN_HOST", "0.0.0.0"}}, "http://127.0.0.1:9004"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadConfig(Settings(c.settings)).public_base_url, c.want) << c.want;
}

namespace {
std::string SignRaw(const std::string& header_json, const std::string& claims_json, const std::string& key,
                    const char* md_name) {
    // The signature covers the encoded parts and the dot between them, not the JSON itself.
    const std::string input =
        tokens::Base64UrlEncode(header_json) + "." + tokens::Base64UrlEncode(claims_json);
    // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL offers, so both SHA256 and SHA512
    // fit. HMAC stores the length really used in len.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_get_digestbyname(md_name), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
    // The digest is raw bytes and may contain zeros, so the string is built with its length: 32
    // for SHA256, 64 for SHA512.
    return input + "." + tokens::Base64UrlEncode(std::string(reinterpret_cast<char*>(out), len));
}
}  // namespace

TEST(Config, BuiltInPostgresConnectionString) {
    // Without a password the whole entry is left out, rather than written with an empty value.
    EXPECT_EQ(database::BuiltInPostgresDSN(""),
              "host=127.0.0.1 user=test dbname=Larkhome port=5432 sslmode=disable connect_timeout=5");
    // The value is put in single quotes because of its blanks. Inside them a quote and a backslash
    // each need a backslash in front, or the password could end early and its rest be read as
    // further connection settings.
    EXPECT_EQ(database::BuiltInPostgresDSN("it's a \\secret"),
              "host=127.0.0.1 user=test dbname=Larkhome port=5432 sslmode=disable connect_timeout=5 "
              "password='it\\'s a \\\\secret'");
}

TEST(Config, DatabaseErrorTextDropsStatementValues) {
    soci::soci_error e("UNIQUE constraint failed: users.username");
    // SOCI adds the statement and its bound values to what(). The next check proves that the hash
    // really is in there, so that its absence from ErrorText means something.
    e.add_context("executing \"INSERT INTO users VALUES (:p)\" with :p=\"$2b$10$hash\"");
    EXPECT_NE(std::string(e.what()).find("$2b$"), std::string::npos);
    EXPECT_EQ(database::ErrorText(e), "UNIQUE constraint failed: users.username");
    // Line breaks become blanks, which keeps one error on one line of the log.
    EXPECT_EQ(database::ErrorText(std::runtime_error("line one\nline two")), "line one line two");
}

// ---- keyword patterns read as each database's LIKE reads them --------------------------

TEST(LikePattern, MatchesAsTheDatabaseReadsIt) {
    using database::Backend;
    // The keyword is searched as if it stood between two '%'. Parse folds the keyword's ASCII
    // letters for SQLite, while Matches takes the text as already folded. On PostgreSQL the
    // keyword "b\" makes the pattern %b\%, whose last percent is now a plain character: the text
    // must end in "b%". For "aab" in "aaab" the try at the first letter fails at the third, and
    // the match has to start over one letter later.
    struct Case {
        const char* name;
        Backend backend;
        std::string keyword, text;  // text as the search holds it (folded)
        bool match;
    } cases[] = {
        {"substring", Backend::kSQLite, "song", "my song.mp3", true},
        {"SQLite folds the keyword's ASCII letters", Backend::kSQLite, "SONG", "my song.mp3", true},
        {"SQLite leaves other letters", Backend::kSQLite, "Ä", "ä.mp3", false},
        {"PostgreSQL compares the keyword as given", Backend::kPostgreSQL, "SONG", "my song.mp3", false},
        {"underscore is one character, not one byte", Backend::kSQLite, "a_c", "a周c", true},
        {"underscore needs a character", Backend::kSQLite, "a_c", "ac", false},
        {"percent spans characters", Backend::kPostgreSQL, "周%伦", "周杰伦", true},
        {"percent may be empty", Backend::kSQLite, "a%c", "ac", true},
        {"only wildcards", Backend::kSQLite, "%_%", "x", true},
        {"only wildcards, empty text", Backend::kSQLite, "_", "", false},
        {"backslash is plain on SQLite", Backend::kSQLite, "a\\_", "xa\\yz", true},
        {"backslash escapes on PostgreSQL", Backend::kPostgreSQL, "a\\_", "xa\\yz", false},
        {"escaped underscore is plain", Backend::kPostgreSQL, "a\\_", "xa_z", true},
        {"escaped backslash", Backend::kPostgreSQL, "\\\\", "a\\b", true},
        {"a last backslash makes the closing percent plain", Backend::kPostgreSQL, "b\\", "ab%", true},
        {"... and anchors it at the end", Backend::kPostgreSQL, "b\\", "ab%c", false},
        {"backtracking over a repeated start", Backend::kSQLite, "aab", "aaab", true},
    };
    for (const Case& c : cases) {
        auto p = database::LikePattern::Parse(c.keyword, c.backend);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->Matches(c.text), c.match) << c.name;
    }
    // Keywords the database has to answer itself.
    EXPECT_FALSE(database::LikePattern::Parse(std::string("a\0b", 3), Backend::kSQLite));
    // Parse gives no pattern for text that is not UTF-8. The bytes ef bf bf are U+FFFF, which is
    // valid UTF-8: it is left to the database on SQLite but matched in memory for PostgreSQL.
    EXPECT_FALSE(database::LikePattern::Parse("a\xff", Backend::kPostgreSQL));
    EXPECT_FALSE(database::LikePattern::Parse("\xef\xbf\xbf", Backend::kSQLite));
    EXPECT_TRUE(database::LikePattern::Parse("\xef\xbf\xbf", Backend::kPostgreSQL));
    // One character over the limit is enough to leave the search to the database.
    EXPECT_FALSE(database::LikePattern::Parse(std::string(database::kMaxKeyword + 1, 'a'), Backend::kSQLite));
    EXPECT_TRUE(database::LikePattern::Parse("song", Backend::kSQLite)->plain());
    EXPECT_FALSE(database::LikePattern::Parse("so_g", Backend::kSQLite)->plain());
    // Wildcards split the keyword into "ab", "cde" and "f". The longest piece must occur as it
    // stands in each matching text, so it can serve to rule rows out quickly.
    EXPECT_EQ(database::LikePattern::Parse("ab_cde%f", Backend::kSQLite)->longest_literal(), "cde");
}

// A catalogue's texts as the memory search keeps them: SQLite's letters folded
// in place, and a text the database would read otherwise marks the whole copy
// as one the database has to search.
TEST(SearchRows, KeepsTextsAsTheLikeComparesThem) {
    using database::Backend;
    struct Case {
        const char* name;
        Backend backend;
        std::string text;
        bool searchable;
        const char* keyword;  // found in the text's row
    } cases[] = {
        {"ASCII folded on SQLite", Backend::kSQLite, "Track ONE.mp3", true, "track one"},
        {"ASCII kept on PostgreSQL (already lowered)", Backend::kPostgreSQL, "track one.mp3", true, "one"},
        {"UTF-8 kept as it is", Backend::kSQLite, "\xc3\x84rger Lied.mp3", true, "\xc3\x84rger lied"},
        {"NUL byte", Backend::kSQLite, std::string("a\0b", 3), false, ""},
        {"not UTF-8", Backend::kPostgreSQL, "a\xff", false, ""},
        {"U+FFFF on SQLite", Backend::kSQLite, "\xef\xbf\xbf", false, ""},
        {"U+FFFF on PostgreSQL", Backend::kPostgreSQL, "\xef\xbf\xbf", true, "\xef\xbf\xbf"},
    };
    for (const Case& c : cases) {
        // Each text is tried once as a name and once as a path, since both are compared and either
        // one can make the copy unsearchable.
        for (const bool as_path : {false, true}) {
            database::SearchRows rows(c.backend);
            // This row must not be found. It shows that the search picks rows and does not return
            // all of them.
            rows.Add("first", "other", "/x/other", "audio", std::nullopt, "d");
            rows.Add("second", as_path ? std::string("plain") : c.text,
                     as_path ? c.text : std::string("/x/plain"), "audio", "Music", "d");
            // One unfit text is enough to mark the whole copy, even though the first row is fine.
            EXPECT_EQ(rows.searchable(), c.searchable) << c.name;
            if (!c.searchable) continue;
            const auto pattern = database::LikePattern::Parse(c.keyword, c.backend);
            // The three empty arguments set no further condition, so the pattern alone decides.
            const auto found = rows.Find(&*pattern, "", "", "");
            ASSERT_EQ(found.size(), 1u) << c.name;
            EXPECT_EQ(rows.id(found[0]), "second") << c.name;
        }
    }
}

// A path kept as its directory and the row's name: every keyword finds the
// rows the LIKE finds in the whole name and path, also across the cut, in
// names that are not the path's end, and after the copy is reordered.
TEST(SearchRows, PathsKeptAsDirectoryAndNameMatchAsWholeTexts) {
    using database::Backend;
    struct Row {
        std::string name, path;
    };
    const std::vector<Row> table = {
        {"song.mp3", "/music/folder17/song.mp3"},
        {"song.mp3", "/music/folder17/other.mp3"},  // the name is not the path's end
        {"Song.MP3", "/Music/Folder17/song.mp3"},   // only SQLite's folding makes it the end
        {"", "/music/empty"},
        {"same", "same"},
        {"\xc3\xa9t\xc3\xa9.flac", "/m/\xc3\xa9t\xc3\xa9.flac"},
        {"track 9999.mp3", "/music/track 99/track 9999.mp3"},
        {"17/x", "/music/folder17/x"},  // the name's own bytes hold the cut's text
    };
    // Several keywords cross the cut between directory and name: "folder17/song" and "r17/o" begin
    // in the directory and end in the name. "7/_o" and "olde%so" do the same with a wildcard,
    // where a search of the two pieces one by one would find nothing.
    const char* keywords[] = {"song",      "folder17/song", "17/s",   "/music/folder17/song.mp3",
                              "r17/o",     "music",         "y",      "%",
                              "_",         "7/_o",          "k 99/t", "9999",
                              "\xc3\xa9t", "olde%so",       "/m/",    "same",
                              "empty",     "17/x"};
    for (const Backend backend : {Backend::kSQLite, Backend::kPostgreSQL}) {
        database::SearchRows rows(backend);
        // The id records the row's place in the table, so results can be compared as sets whatever
        // order the copy is in.
        for (std::size_t i = 0; i < table.size(); ++i)
            rows.Add("r" + std::to_string(i), table[i].name, table[i].path, "audio", std::nullopt, "d");
        ASSERT_TRUE(rows.searchable());
        // For eight rows this is 7, 6, ... 0. Each row moves, so any offset into names or
        // directories that is not carried along shows up in the second copy.
        std::vector<std::uint32_t> backwards(rows.size());
        for (std::uint32_t i = 0; i < backwards.size(); ++i) backwards[i] = rows.size() - 1 - i;
        const database::SearchRows reordered = rows.Reordered(backwards);
        for (const char* keyword : keywords) {
            const auto pattern = database::LikePattern::Parse(keyword, backend);
            if (!pattern) continue;  // the database answers those
            std::set<std::string> expected;
            // The expected rows come from matching the full name and the full path, without the
            // split that is under test.
            for (std::size_t i = 0; i < table.size(); ++i) {
                std::string name = table[i].name, path = table[i].path;
                // Add folds texts for SQLite on its own, so the reference has to fold its copies
                // the same way. For PostgreSQL both sides take the text as given.
                if (backend == Backend::kSQLite) {
                    database::FoldForSQLite(name);
                    database::FoldForSQLite(path);
                }
                if (pattern->Matches(name) || pattern->Matches(path))
                    expected.insert("r" + std::to_string(i));
            }
            const std::vector<const database::SearchRows*> copies = {&rows, &reordered};
            for (const database::SearchRows* copy : copies) {
                std::set<std::string> got;
                for (const std::uint32_t at : copy->Find(&*pattern, "", "", "")) got.emplace(copy->id(at));
                EXPECT_EQ(got, expected)
                    << keyword << (backend == Backend::kSQLite ? " SQLite" : " PostgreSQL");
            }
        }
    }
}

// At most one making of a key's copy at a time, and no more than the limit over all.
TEST(SearchCache, MakesOneCopyPerKeyAndFewAtOnce) {
    // The first number limits the bytes kept, the second allows two copies to be made at the same
    // time.
    database::SearchCache cache(1 << 20, 2);
    EXPECT_TRUE(cache.StartBuild("a"));
    EXPECT_FALSE(cache.StartBuild("a"));
    EXPECT_TRUE(cache.StartBuild("b"));
    // "c" is a new key, but "a" and "b" already fill both places.
    EXPECT_FALSE(cache.StartBuild("c"));
    // The freed place goes to "c". "a" is then refused because of the limit, not because it is
    // still being made, and gets its turn once "b" ends.
    cache.EndBuild("a");
    EXPECT_TRUE(cache.StartBuild("c"));
    EXPECT_FALSE(cache.StartBuild("a"));
    cache.EndBuild("b");
    EXPECT_TRUE(cache.StartBuild("a"));
    // Keeping the copy ends its making in the same step.
    cache.FinishBuild("a", 7, nullptr);
    // The kept copy is a null pointer, so has_value is what separates "kept, with no copy in it"
    // from "nothing kept". The place held by "a" is free again too, as the next start shows while
    // "c" is still being made.
    EXPECT_TRUE(cache.Find("a", 7).has_value());
    EXPECT_TRUE(cache.StartBuild("a"));
}

// Revisions only grow: a request that read an older one never drops a newer
// copy, and a copy made from an older catalogue never replaces it.
TEST(SearchCache, KeepsTheNewestCopy) {
    database::SearchCache cache(1 << 20, 2);
    // The numbers are catalogue revisions; a null copy is enough, since only the choice between
    // revisions matters here.
    cache.Put("a", 8, nullptr);
    EXPECT_FALSE(cache.Find("a", 7).has_value());  // read before the copy's sync committed
    EXPECT_TRUE(cache.Find("a", 8).has_value());
    // This stands for a slow making that began before revision 8 and finishes after it. Putting it
    // must change nothing.
    cache.Put("a", 7, nullptr);
    EXPECT_TRUE(cache.Find("a", 8).has_value());
    EXPECT_FALSE(cache.Find("a", 9).has_value());  // stale now, and dropped
    // Dropping the stale entry must give back its bytes, or the cache would slowly fill up with
    // copies it no longer has.
    EXPECT_EQ(cache.bytes(), 0u);
}
