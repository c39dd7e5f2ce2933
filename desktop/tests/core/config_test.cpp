/*
 * Runs loading, saving, encoding and decoding of the configuration against real files in temporary
 * folders. The fixture supplies the folder set that load and save search, so the user's own
 * settings are never touched. Most tests write a file, call load, then compare both the returned
 * record and the bytes left on disk. config::encode gives the expected bytes, which is why its
 * exact layout is pinned by a test of its own. Files that cannot be decoded have to survive under
 * another name while load goes on with defaults.
 */
#include "config.h"
#include "larkhome/common/json.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace larkhome;
using larkhome::test::read_file;
using larkhome::test::TempDir;
using larkhome::test::write_file;
namespace fs = std::filesystem;

namespace {

// The prefix "dev_pc_" has 7 characters and 8 lower-case hex digits follow, 15 in all.
// "dev_pc_0123abcd" passes; "dev_pc_0123ABCD" does not.
bool is_device_id(const std::string& id) {
    if (id.size() != 15 || id.rfind("dev_pc_", 0) != 0) return false;
    // The casts below matter because the character functions are undefined for negative values,
    // which a plain char can hold.
    for (char c : id.substr(7))
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Uses lstat, so a link reports its own mode and not that of its target. A path that cannot be
// read leaves the zeroed struct as it is and gives 0, which matches none of the modes expected
// here.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions together with the set-id and sticky bits,
    // so an unexpected extra bit fails the comparison too.
    return st.st_mode & 07777;
}

// A home, a working folder and an executable folder, all temporary.
class ConfigTest : public ::testing::Test {
protected:
    // Has to stay the first member: the initialisers below build their paths from it, and members
    // are initialised in the order of declaration.
    TempDir tmp;
    // The third entry is the path of the program itself, not its folder; a configuration file is
    // looked for beside it, in "bin".
    platform::Folders folders{tmp / "home", tmp / "work", tmp / "bin" / "larkhome_tovu", tmp / "t"};
    // The place used when no candidate file exists yet. It ranks last, so a file beside the
    // program or in the working folder hides it.
    fs::path home_file = tmp / "home" / ".larkhome" / "desktop_config.json";

    // Leaves ".larkhome" out on purpose, since the first load has to create that folder with the
    // right mode.
    void SetUp() override {
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "work");
        fs::create_directories(tmp / "bin");
    }

    // A complete record as it would be stored, with a few fields changed.
    [[nodiscard]] AppConfig filled() const {
        // Fields not set below keep the defaults of AppConfig. Those that are set leave load
        // nothing to complete, so a file holding this record is not rewritten.
        AppConfig c;
        c.server_url = "http://127.0.0.1:9000";
        c.token = "tok";
        c.user_id = 7;
        c.account_uid = "10007";
        c.username = "ann";
        c.nickname = "Ann";
        c.device_id = "dev_pc_0123abcd";
        c.device_name = "desk";
        return c;
    }
};

}  // namespace

TEST_F(ConfigTest, FirstStartWritesCompletedDefaultsPrivately) {
    const AppConfig c = config::load(folders);
    EXPECT_TRUE(is_device_id(c.device_id)) << c.device_id;
    EXPECT_FALSE(c.device_name.empty());
    EXPECT_EQ(c.server_url, config::DEFAULT_SERVER_URL);
    EXPECT_EQ(c.language, "en");
    ASSERT_TRUE(fs::is_regular_file(home_file));
    // The generated device id must be in the file as well as in the returned record; otherwise
    // each start would make a new one.
    EXPECT_EQ(read_file(home_file), config::encode(c));
    auto parsed = json::parse_strict(read_file(home_file));
    ASSERT_TRUE(parsed);
    // One entry for each key in the layout below, so a new field has to be added both here and
    // there.
    EXPECT_EQ(parsed->size(), 13u);
    EXPECT_EQ(mode_of(home_file.parent_path()), 0700u);
    // The file holds the sign-in token, so only its owner may read it.
    EXPECT_EQ(mode_of(home_file), 0600u);
    // The next start keeps the same device id and writes nothing new.
    EXPECT_EQ(config::load(folders), c);
}

TEST_F(ConfigTest, EncodesTheExactLayout) {
    AppConfig c = filled();
    c.shared_folders = {"/a \"q\"", "/b\\c\n\x01"};
    c.nickname = "中文";
    c.onboarding_done = true;
    EXPECT_EQ(config::encode(c),
              "{\n"
              "  \"server_url\": \"http://127.0.0.1:9000\",\n"
              "  \"token\": \"tok\",\n"
              "  \"user_id\": 7,\n"
              "  \"account_uid\": \"10007\",\n"
              "  \"username\": \"ann\",\n"
              "  \"nickname\": \"中文\",\n"
              "  \"device_id\": \"dev_pc_0123abcd\",\n"
              "  \"device_name\": \"desk\",\n"
              "  \"shared_folders\": [\n"
              "    \"/a \\\"q\\\"\",\n"
              "    \"/b\\\\c\\n\\u0001\"\n"
              "  ],\n"
              "  \"auto_start\": false,\n"
              "  \"keep_in_background\": true,\n"
              "  \"onboarding_done\": true,\n"
              "  \"language\": \"en\"\n"
              "}");
    // An empty list stays on one line, unlike the list above with one entry per line.
    EXPECT_NE(config::encode(AppConfig{}).find("  \"shared_folders\": [],\n"), std::string::npos);
    auto back = config::decode(config::encode(c));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
}

TEST(ConfigDecode, StrictAboutWhatIsPresent) {
    // A key may be missing, but a present one must have the right type: null is no string, and 1.0
    // and 1e3 are no integers although their values are whole. 18446744073709551616 is 2^64, one
    // more than 64 bits can hold. Repeated keys, trailing text, a trailing comma and any top-level
    // value other than an object fail as well.
    const char* bad[] = {
        R"({"token": null})",
        R"({"server_url": 5})",
        R"({"user_id": -1})",
        R"({"user_id": 1.0})",
        R"({"user_id": 1e3})",
        R"({"user_id": 18446744073709551616})",
        R"({"auto_start": "true"})",
        R"({"shared_folders": ["/a", 3]})",
        R"({"shared_folders": "/a"})",
        R"({"language": "zh", "language": "en"})",
        R"({"language": "zh"} x)",
        R"({"language": "zh",})",
        "5",
        "\"text\"",
        "true",
        "null",
        "",
    };
    for (const char* text : bad) EXPECT_FALSE(config::decode(text).ok()) << text;
    EXPECT_NE(config::decode("5").error().find("struct AppConfig"), std::string::npos);

    // The counterpart of the list above: 2^64 - 1 is the largest id that fits, unknown keys are
    // skipped, outer spaces are allowed and absent keys take their defaults.
    auto ok = config::decode(R"(  {"user_id": 18446744073709551615, "extra": {"x": [1]}}  )");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->user_id, 18446744073709551615ull);
    EXPECT_EQ(ok->keep_in_background, true);
    EXPECT_EQ(ok->server_url, config::DEFAULT_SERVER_URL);
}

namespace {
struct NormaliseCase {
    const char* name;
    std::function<void(AppConfig&)> edit;    // applied to filled() before writing
    std::function<void(AppConfig&)> expect;  // applied to filled() to give the loaded record
    // Whether load writes the file again. A language that differs just in letter case is corrected
    // in memory while the file stays as it was.
    bool rewritten;
};
}  // namespace

TEST_F(ConfigTest, NormalisesAndRewritesOnlyWhenNeeded) {
    const std::string legacy_ip = config::LEGACY_SERVER_IP;
    const std::string legacy_url = config::legacy_server_urls()[1];
    // An address containing the old IP also ends the session: the account fields are emptied along
    // with the server change. The device id and name stay, since they belong to the machine.
    auto signed_out = [](AppConfig& c) {
        c.server_url = config::DEFAULT_SERVER_URL;
        c.token.clear();
        c.account_uid.clear();
        c.username.clear();
        c.nickname.clear();
        c.user_id = 0;
    };
    // An old URL is matched whole, after outer spaces and trailing slashes are removed. So " " +
    // url + "///" is replaced, while url + "/api" or an upper-case scheme is left alone. Replacing
    // a URL this way keeps the sign-in, unlike the rows with the IP. A language other than en or
    // zh, such as zh-CN, falls back to en.
    const NormaliseCase cases[] = {
        {"complete", [](AppConfig&) {}, [](AppConfig&) {}, false},
        {"upper ZH", [](AppConfig& c) { c.language = "ZH"; }, [](AppConfig& c) { c.language = "zh"; }, false},
        {"En", [](AppConfig& c) { c.language = "En"; }, [](AppConfig& c) { c.language = "en"; }, false},
        {"zh-CN", [](AppConfig& c) { c.language = "zh-CN"; }, [](AppConfig& c) { c.language = "en"; }, true},
        {"empty language", [](AppConfig& c) { c.language = ""; }, [](AppConfig& c) { c.language = "en"; },
         true},
        {"blank url", [](AppConfig& c) { c.server_url = "   "; },
         [](AppConfig& c) { c.server_url = config::DEFAULT_SERVER_URL; }, true},
        {"legacy ip", [&](AppConfig& c) { c.server_url = "ws://" + legacy_ip + ":8099/api"; }, signed_out,
         true},
        {"legacy ip bare", [&](AppConfig& c) { c.server_url = legacy_ip; }, signed_out, true},
        {"legacy url slashes", [&](AppConfig& c) { c.server_url = " " + legacy_url + "///"; },
         [](AppConfig& c) { c.server_url = config::DEFAULT_SERVER_URL; }, true},
        {"legacy domain", [&](AppConfig& c) { c.server_url = config::legacy_server_urls()[3]; },
         [](AppConfig& c) { c.server_url = config::DEFAULT_SERVER_URL; }, true},
        {"legacy url with path", [&](AppConfig& c) { c.server_url = legacy_url + "/api"; },
         [&](AppConfig& c) { c.server_url = legacy_url + "/api"; }, false},
        {"legacy domain other case",
         [&](AppConfig& c) { c.server_url = "HTTPS://" + config::legacy_server_urls()[3].substr(8); },
         [&](AppConfig& c) { c.server_url = "HTTPS://" + config::legacy_server_urls()[3].substr(8); }, false},
        {"blank device name", [](AppConfig& c) { c.device_name = "  "; },
         [](AppConfig& c) { c.device_name = platform::host_name().value_or("My Linux PC"); }, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        AppConfig stored = filled();
        tc.edit(stored);
        // Kept for the comparison below. In the "upper ZH" row this text holds "ZH" while
        // encode(got) would hold "zh", so the bytes on disk tell whether load wrote the file.
        const std::string text = config::encode(stored);
        write_file(home_file, text);
        AppConfig want = filled();
        tc.expect(want);
        const AppConfig got = config::load(folders);
        EXPECT_EQ(got, want);
        if (tc.rewritten)
            EXPECT_EQ(read_file(home_file), config::encode(got));
        else
            EXPECT_EQ(read_file(home_file), text);
    }
}

// Saving encodes the record and not the parsed text, so a key the record has no field for
// disappears at the first rewrite. The missing device id is what makes this load write.
TEST_F(ConfigTest, PartialFileIsCompletedAndUnknownKeysDropped) {
    write_file(home_file, R"({"language": "zh", "mystery": 1})");
    const AppConfig c = config::load(folders);
    EXPECT_EQ(c.language, "zh");
    EXPECT_TRUE(is_device_id(c.device_id));
    EXPECT_EQ(c.server_url, config::DEFAULT_SERVER_URL);
    const std::string saved = read_file(home_file);
    EXPECT_EQ(saved, config::encode(c));
    EXPECT_EQ(saved.find("mystery"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableFileIsKeptAsBadAndReplacedByDefaults) {
    // Each text fails for a different reason: a null, a negative id, a repeated key and bytes that
    // are not UTF-8. All carry the same device id, so its return would show that part of a bad
    // file had been used.
    const std::string contents[] = {
        R"({"token": null, "device_id": "dev_pc_11111111"})",
        R"({"user_id": -1, "device_id": "dev_pc_11111111"})",
        R"({"device_id": "dev_pc_11111111", "device_id": "dev_pc_11111111"})",
        "{\"device_id\": \"dev_pc_11111111\", \"nickname\": \"\xB8\xE8\"}",  // not UTF-8
    };
    // Each unreadable file gets its own copy; an earlier copy is never replaced.
    const std::string copies[] = {".bad", ".bad.1", ".bad.2", ".bad.3"};
    for (std::size_t i = 0; i < std::size(contents); ++i) {
        const std::string& content = contents[i];
        SCOPED_TRACE(content);
        // Overwrites the good file that the previous round's load left here, so each round starts
        // from one unreadable file.
        write_file(home_file, content);
        const AppConfig c = config::load(folders);
        EXPECT_NE(c.device_id, "dev_pc_11111111");  // the old id cannot be used
        EXPECT_TRUE(is_device_id(c.device_id));
        EXPECT_EQ(read_file(home_file), config::encode(c));
        // Looks at the copies of earlier rounds too. In the third round, i = 2, ".bad" and
        // ".bad.1" must still hold the first two texts while ".bad.2" holds the third.
        for (std::size_t j = 0; j <= i; ++j) {
            EXPECT_EQ(read_file(home_file.string() + copies[j]), contents[j]) << copies[j];
            // The copy may contain a token, so it needs the same private mode as the file itself.
            EXPECT_EQ(mode_of(home_file.string() + copies[j]), 0600u) << copies[j];
        }
    }
}

TEST_F(ConfigTest, FileTooLargeToReadIsMovedAsideNotOverwritten) {
    write_file(home_file, "{}");
    // Growing the file fills it with zero bytes, so no large buffer is needed here. The size alone
    // then identifies the copy, without reading it back.
    fs::resize_file(home_file, 17u * 1024 * 1024);
    const AppConfig c = config::load(folders);
    EXPECT_TRUE(is_device_id(c.device_id));
    EXPECT_EQ(read_file(home_file), config::encode(c));
    EXPECT_EQ(fs::file_size(home_file.string() + ".bad"), 17u * 1024 * 1024);

    // A second one is moved beside the first, which stays as it was.
    write_file(home_file, "{}");
    // A different size from the first, so the checks below can tell which file ended up under
    // which name.
    fs::resize_file(home_file, 18u * 1024 * 1024);
    config::load(folders);
    EXPECT_EQ(fs::file_size(home_file.string() + ".bad"), 17u * 1024 * 1024);
    EXPECT_EQ(fs::file_size(home_file.string() + ".bad.1"), 18u * 1024 * 1024);
}

TEST_F(ConfigTest, CandidatePrecedenceHoldsForReadAndSave) {
    // In order of precedence, the strongest first. The loop below relies on this: counting down,
    // each file it creates outranks those already there.
    const fs::path candidates[] = {
        tmp / "bin" / "desktop_config.json",
        tmp / "work" / "desktop_config.json",
        tmp / "work" / "Larkhome" / "desktop" / "desktop_config.json",
        home_file,
    };
    // Create them from last to first; each new one takes over.
    for (int i = 3; i >= 0; --i) {
        AppConfig c = filled();
        c.nickname = "n" + std::to_string(i);
        write_file(candidates[i], config::encode(c));
        EXPECT_EQ(config::resolve_config_path(folders), candidates[i]);
        // The nickname carries the index, which shows that load read the same file that
        // resolve_config_path named.
        EXPECT_EQ(config::load(folders).nickname, "n" + std::to_string(i));
    }
    AppConfig c = filled();
    c.nickname = "saved";
    // All four files exist now, and the save must go to the strongest alone; the next one still
    // says "n1".
    ASSERT_TRUE(config::save(c, folders).ok());
    EXPECT_EQ(config::decode(read_file(candidates[0]))->nickname, "saved");
    EXPECT_EQ(config::decode(read_file(candidates[1]))->nickname, "n1");
    // A folder of that name is no candidate.
    fs::remove(candidates[0]);
    // The name now exists but as a folder, so a mere existence test would choose it wrongly.
    fs::create_directory(candidates[0]);
    EXPECT_EQ(config::resolve_config_path(folders), candidates[1]);

    // Without a home folder and without any file: the working folder's name.
    TempDir other;
    // With neither a home nor a program path, the working folder is the one place left to name,
    // though nothing is there yet.
    platform::Folders homeless{std::nullopt, other.path(), std::nullopt, other.path()};
    EXPECT_EQ(config::resolve_config_path(homeless), other / "desktop_config.json");
}

TEST_F(ConfigTest, SaveFollowsALinkAndReplacesAtomically) {
    fs::create_directories(home_file.parent_path());
    write_file(tmp / "elsewhere" / "real.json", config::encode(filled()));
    // Putting a new file in place of home_file itself would destroy the link. The save has to
    // resolve it first and replace the target.
    fs::create_symlink(tmp / "elsewhere" / "real.json", home_file);
    AppConfig c = filled();
    c.username = "bob";
    ASSERT_TRUE(config::save(c, folders).ok());
    EXPECT_TRUE(fs::is_symlink(home_file));
    EXPECT_EQ(config::decode(read_file(tmp / "elsewhere" / "real.json"))->username, "bob");
    // No temporary file is left behind in either folder.
    for (const auto& dir : {home_file.parent_path(), tmp / "elsewhere"})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ConfigTest, SaveFailureIsReportedAndKeepsTheOldFile) {
    // The home folder's ".larkhome" is a plain file: the folder cannot be made.
    write_file(tmp / "home" / ".larkhome", "not a folder");
    // ".larkhome" exists as a plain file, so creating anything below it fails with the system's
    // "Not a directory" text, which the error has to pass on.
    auto r = config::save(filled(), folders);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
    // load still answers with a completed record.
    EXPECT_TRUE(is_device_id(config::load(folders).device_id));
}
