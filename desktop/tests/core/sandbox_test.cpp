/*
 * Checks which paths SandboxManager lets through, how it opens them for reading and how it names
 * and creates upload files, along with the free functions path_within and blocked_entry. The
 * fixture builds a real folder tree in a temporary folder and a manager over it, so links, pipes
 * and name clashes are tested on disk and not simulated. Refusals are compared by message text,
 * which pins down the reason for a refusal as well as the refusal itself. Tests change the shared
 * folders or the tree as they go, and rows of the upload table depend on files left by earlier
 * rows.
 */
#include "sandbox.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkhome;
using larkhome::test::read_file;
using larkhome::test::TempDir;
using larkhome::test::write_file;
namespace fs = std::filesystem;

namespace {

// These are only the beginnings of messages. An outside refusal continues with the requested name,
// a blocked one with the blocked location and an unresolvable one with the requested path.
const std::string kOutsidePrefix = "安全隔离拦截: 文件 [";
const std::string kBlockedPrefix = "安全策略阻止: 禁止访问敏感目录 ";
const std::string kUnresolvable = "无法解析目标文件路径 [";

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is not scanned.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A home folder with the sandbox root, a shared folder outside it and private entries.
class SandboxTest : public ::testing::Test {
protected:
    // Must stay the first member: the folders below are built from it, and members are initialised
    // in the order they are declared.
    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path shared = tmp / "shared";
    // The second value is the working folder, which is why the relative path "rel.txt" in the read
    // table is found under tmp/work.
    platform::Folders folders{home, tmp / "work", std::nullopt, tmp.path()};
    std::shared_ptr<SandboxManager> sb;

    // Runs before each fixture test on a new tree. A failed ASSERT here makes gtest skip the test
    // body, so the bodies can use sb without checking it for null.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(tmp / "work");
        write_file(shared / "a.mp3", "a");
        write_file(home / ".ssh" / "id_ed25519", "key");
        write_file(home / ".config" / "x.conf", "c");
        write_file(home / ".larkhome" / "desktop_config.json", "{}");
        write_file(home / "notes.txt", "n");
        write_file(tmp / "outside" / "secret.txt", "s");
        auto made = SandboxManager::init({shared.string()}, folders);
        ASSERT_TRUE(made.ok()) << made.error();
        sb = made.value();
        // Written after init on purpose: write_file makes missing parent folders, as the shared
        // folder above relies on, so an earlier write would hide an init that did not create the
        // root.
        write_file(home / "Larkhome" / "in.mp3", "in");
    }

    // Folds both outcomes into one string, so a path that is wrongly let through shows its
    // resolved form in the failure output instead of a bare false.
    std::string refusal(const std::string& path) {
        auto r = sb->is_path_allowed(path);
        return r.ok() ? "ALLOWED " + r->string() : r.error();
    }
};

}  // namespace

TEST_F(SandboxTest, BuildsRootAndUploadFolders) {
    EXPECT_EQ(sb->root(), home / "Larkhome");
    for (const char* d : {"audios", "videos", "images", "documents"})
        EXPECT_TRUE(fs::is_directory(home / "Larkhome" / d)) << d;
    EXPECT_EQ(sb->extra_shared(), std::vector<fs::path>{shared});

    // A root that cannot be created is an error naming the folder.
    write_file(tmp / "file", "x");
    // The parent is a plain file, so making a folder below it fails whatever the permissions, even
    // when the tests run as root.
    auto bad = SandboxManager::init_with_root(tmp / "file" / "Larkhome", {}, folders);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(
        starts_with(bad.error(), "创建沙箱隔离文件夹失败 [" + (tmp / "file" / "Larkhome").string() + "]: "))
        << bad.error();
}

TEST_F(SandboxTest, ReadCheckTable) {
    // Three links, each lying in an allowed folder: one leads outside, one into the shared folder
    // and one to a private key. They tell a check of the written path from a check of the place it
    // leads to.
    fs::create_symlink(tmp / "outside" / "secret.txt", home / "Larkhome" / "link-out.txt");
    fs::create_symlink(shared / "a.mp3", home / "Larkhome" / "link-in.mp3");
    fs::create_symlink(home / ".ssh" / "id_ed25519", shared / "key-link");
    write_file(tmp / "work" / "rel.txt", "r");

    // The resolved target decides: link-in.mp3 is allowed as shared/a.mp3, and link-out.txt is
    // refused under its own name, not its target's. A path with no usable last name, such as "/"
    // or one ending in "..", is quoted whole. Blocked places are reported as such even where the
    // path is also outside the sandbox. Blank input counts as empty, but a leading space before a
    // real path is not trimmed, so that path does not resolve. The explicit length 8 keeps the NUL
    // byte and the "b" after it; a plain literal would end at "/tmp/a".
    const struct {
        std::string path;
        std::string expect;  // "ALLOWED <canonical>" or the start of the refusal
    } cases[] = {
        {(home / "Larkhome").string(), "ALLOWED " + (home / "Larkhome").string()},
        {(home / "Larkhome" / "audios" / ".." / "in.mp3").string(),
         "ALLOWED " + (home / "Larkhome" / "in.mp3").string()},
        {(shared / "a.mp3").string(), "ALLOWED " + (shared / "a.mp3").string()},
        {(home / "Larkhome" / "link-in.mp3").string(), "ALLOWED " + (shared / "a.mp3").string()},
        {(home / "Larkhome" / "link-out.txt").string(), kOutsidePrefix + "link-out.txt]"},
        {(tmp / "outside" / "secret.txt").string(), kOutsidePrefix + "secret.txt]"},
        {(tmp / "outside" / "..").string(), kOutsidePrefix + (tmp / "outside" / "..").string() + "]"},
        {"/", kOutsidePrefix + "/]"},
        {(shared / "key-link").string(), kBlockedPrefix + (home / ".ssh").string()},
        {"rel.txt", kOutsidePrefix + "rel.txt]"},
        {"", "请求路径为空"},
        {"   ", "请求路径为空"},
        {std::string("/tmp/a\0b", 8), "检测到非法空字符注入，已拦截"},
        {(shared / "missing.mp3").string(),
         kUnresolvable + (shared / "missing.mp3").string() + "]: No such file"},
        {" " + (shared / "a.mp3").string(), kUnresolvable},
        {"/etc/hostname", kBlockedPrefix + "/etc"},
        {"/proc/self/status", kBlockedPrefix + "/proc"},
        {"/dev/null", kBlockedPrefix + "/dev"},
    };
    // Only the start is compared, because some messages go on with further text, such as the
    // system's own error description.
    for (const auto& c : cases) {
        const std::string got = refusal(c.path);
        EXPECT_TRUE(starts_with(got, c.expect)) << "path: " << c.path << "\n got: " << got;
    }
}

TEST_F(SandboxTest, PrivateHomeEntriesStayBlockedWhenTheHomeIsShared) {
    // Shares the whole home and, separately, a private entry itself. Neither may unlock anything
    // private: the blocked list wins over the shared list.
    sb->update_extra_shared({home.string(), (home / ".config").string()});
    EXPECT_EQ(refusal((home / ".ssh" / "id_ed25519").string()), kBlockedPrefix + (home / ".ssh").string());
    EXPECT_EQ(refusal((home / ".config" / "x.conf").string()), kBlockedPrefix + (home / ".config").string());
    EXPECT_EQ(refusal((home / ".larkhome" / "desktop_config.json").string()),
              kBlockedPrefix + (home / ".larkhome").string());
    // Shows that sharing the home did take effect, so the refusals above come from the private
    // entries and not from a share that was ignored.
    EXPECT_EQ(refusal((home / "notes.txt").string()), "ALLOWED " + (home / "notes.txt").string());
}

TEST_F(SandboxTest, HomeReachedThroughALinkKeepsItsPrivateEntries) {
    fs::create_symlink(home, tmp / "home-link");
    platform::Folders linked = folders;
    linked.home = tmp / "home-link";
    // The root tmp/home-link/Larkhome is the folder SetUp already made, reached through the link,
    // so init must also accept folders that exist.
    auto m = SandboxManager::init({(tmp / "home-link").string()}, linked);
    ASSERT_TRUE(m.ok());
    // Asks by the real path while the home is configured through the link. Comparing the two texts
    // would find no match; the entry has to be resolved before it is compared.
    auto r = m.value()->is_path_allowed((home / ".ssh" / "id_ed25519").string());
    ASSERT_FALSE(r.ok());
    // The message names the entry as configured, through the link, and not by its resolved path.
    EXPECT_EQ(r.error(), kBlockedPrefix + (tmp / "home-link" / ".ssh").string());
}

TEST_F(SandboxTest, UpdatingSharedFoldersTakesEffect) {
    EXPECT_TRUE(sb->is_path_allowed((shared / "a.mp3").string()).ok());
    // The new list replaces the old one instead of adding to it, and blank entries are dropped, so
    // nothing is shared afterwards.
    sb->update_extra_shared({"  ", ""});
    EXPECT_TRUE(sb->extra_shared().empty());
    EXPECT_EQ(refusal((shared / "a.mp3").string()), kOutsidePrefix + "a.mp3] 不在授权共享沙箱中");

    // A folder missing when shared is kept as written, and works once it exists.
    sb->update_extra_shared({(tmp / "later").string(), "  " + (tmp / "later2").string() + "  "});
    // Surrounding spaces are trimmed from shared folders, unlike from the paths given to the read
    // check.
    EXPECT_EQ(sb->extra_shared(), (std::vector<fs::path>{tmp / "later", tmp / "later2"}));
    write_file(tmp / "later" / "x.txt", "x");
    EXPECT_TRUE(sb->is_path_allowed((tmp / "later" / "x.txt").string()).ok());
    // Containment is by component: a sibling with a longer name is outside.
    write_file(tmp / "later2x" / "y.txt", "y");
    // As text, "later2x/y.txt" begins with "later2", so a plain prefix comparison would wrongly
    // let it through.
    EXPECT_FALSE(sb->is_path_allowed((tmp / "later2x" / "y.txt").string()).ok());
}

// Works on paths that need not exist. "/a/bc" against "/a/b" agrees on "/" and "a" but differs at
// the third component, so it is outside. A trailing slash on the folder changes nothing, a match
// must begin at the root and not in the middle, and letter case counts.
TEST(SandboxPaths, ComponentContainment) {
    EXPECT_TRUE(sandbox::path_within("/a/b", "/a/b"));
    EXPECT_TRUE(sandbox::path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(sandbox::path_within("/a/b/c", "/a/b/"));
    EXPECT_FALSE(sandbox::path_within("/a/bc", "/a/b"));
    EXPECT_FALSE(sandbox::path_within("/a", "/a/b"));
    EXPECT_FALSE(sandbox::path_within("/home/u/Library/x", "/Library"));
    EXPECT_FALSE(sandbox::path_within("/home/u/larkhome", "/home/u/Larkhome"));
}

TEST_F(SandboxTest, OpenForReadRefusesWhatIsNotARegularFile) {
    auto ok = sb->open_for_read((shared / "a.mp3").string());
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->path, shared / "a.mp3");
    EXPECT_EQ(ok->size, 1u);
    // The caller gets a descriptor in ordinary blocking mode. A failed fcntl returns -1, which has
    // this bit set, so it would fail the check too.
    EXPECT_FALSE(::fcntl(ok->file.get(), F_GETFL) & O_NONBLOCK);
    char c = 0;
    EXPECT_EQ(::read(ok->file.get(), &c, 1), 1);
    EXPECT_EQ(c, 'a');

    // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
    // test instead of failing it. The refusal has to come without waiting for a writer.
    ASSERT_EQ(::mkfifo((shared / "pipe.mp3").c_str(), 0600), 0);
    auto fifo = sb->open_for_read((shared / "pipe.mp3").string());
    ASSERT_FALSE(fifo.ok());
    EXPECT_TRUE(starts_with(fifo.error(), "目标不是普通文件，已拒绝: ")) << fifo.error();
    // A folder is refused too, even the shared folder itself, which the plain path check has no
    // reason to reject.
    EXPECT_FALSE(sb->open_for_read(shared.string()).ok());
    EXPECT_FALSE(sb->open_for_read((tmp / "outside" / "secret.txt").string()).ok());
    // The open step judges the file it opened, whatever path it is handed.
    auto direct = sb->open_allowed(tmp / "outside" / "secret.txt");
    ASSERT_FALSE(direct.ok());
    EXPECT_TRUE(starts_with(direct.error(), kOutsidePrefix)) << direct.error();
    // The private entries are judged again in the open step, so calling it directly does not get
    // round them.
    EXPECT_FALSE(sb->open_allowed(home / ".ssh" / "id_ed25519").ok());
    EXPECT_TRUE(sb->open_allowed(shared / "a.mp3").ok());

    // Lyric side files go through the same check: a link to an outside file is not read.
    write_file(tmp / "outside" / "a.lrc", "[00:01]leak");
    fs::create_symlink(tmp / "outside" / "a.lrc", shared / "a.lrc");
    // The two calls differ only in the reader. The second returns the text, which proves that the
    // link is found and readable and that the empty result comes from the sandbox check.
    EXPECT_EQ(media::find_and_convert_lyric(shared / "a.mp3", sb->lyric_reader()), "");
    EXPECT_EQ(media::find_and_convert_lyric(shared / "a.mp3"), "[00:01]leak");
    write_file(shared / "a.srt", "1\n00:00:03,000 --> 00:00:04,000\nmine\n");
    // A refused .lrc does not end the search: the .srt beside it is used next. Its start time
    // 00:00:03,000 becomes [00:03.00], in hundredths, and the end time is dropped.
    EXPECT_EQ(media::find_and_convert_lyric(shared / "a.mp3", sb->lyric_reader()), "[00:03.00]mine\n");
}

TEST_F(SandboxTest, UploadNamesAndFolders) {
    // Rows run in order against the same folders, so a repeated name expects the next number;
    // moving a row changes the results. Categories ignore letter case but must match exactly
    // otherwise, so "audios" and " audio" land in documents. Only the last path component of a
    // name is kept, with backslashes also taken as separators. Names that are empty, dots or
    // invalid UTF-8 become unnamed_file. The number goes before the last extension, giving
    // archive.tar_1.gz, while .profile counts as having none and becomes .profile_1.
    const struct {
        std::string category, name;
        fs::path expect;
    } cases[] = {
        {"audio", "song.mp3", sb->audios() / "song.mp3"},
        {"Audio", "song.mp3", sb->audios() / "song_1.mp3"},
        {"AUDIO", "song.mp3", sb->audios() / "song_2.mp3"},
        {"video", "a\\b\\c.mp4", sb->videos() / "c.mp4"},
        {"image", "../../x.png", sb->images() / "x.png"},
        {"audios", "d.txt", sb->documents() / "d.txt"},
        {" audio", "e.txt", sb->documents() / "e.txt"},
        {"", "abc\\", sb->documents() / "abc"},
        {"", "", sb->documents() / "unnamed_file"},
        {"", "/", sb->documents() / "unnamed_file_1"},
        {"", ".", sb->documents() / "unnamed_file_2"},
        {"", "..", sb->documents() / "unnamed_file_3"},
        {"", "bad\xFFname", sb->documents() / "unnamed_file_4"},
        {"", "archive.tar.gz", sb->documents() / "archive.tar.gz"},
        {"", "archive.tar.gz", sb->documents() / "archive.tar_1.gz"},
        {"", ".profile", sb->documents() / ".profile"},
        {"", ".profile", sb->documents() / ".profile_1"},
    };
    for (const auto& c : cases) {
        auto r = sb->safe_create_sandbox_file(c.category, c.name);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r->path, c.expect) << c.category << " / " << c.name;
        std::error_code ec;
        // The result carries an already open, writable file, so the caller never has to reopen it
        // by name.
        ASSERT_TRUE(platform::write_all(r->file.get(), "data", ec));
    }
    // An existing file is never touched, a link of the same name is never followed.
    write_file(tmp / "outside" / "victim.txt", "keep");
    fs::create_symlink(tmp / "outside" / "victim.txt", sb->documents() / "victim.txt");
    auto r = sb->safe_create_sandbox_file("", "victim.txt");
    ASSERT_TRUE(r.ok());
    // The link itself occupies the name, so numbering moves on to the next one.
    EXPECT_EQ(r->path, sb->documents() / "victim_1.txt");
    EXPECT_EQ(read_file(tmp / "outside" / "victim.txt"), "keep");
}

TEST_F(SandboxTest, UploadFailures) {
    // The first attempt fails for a reason other than an existing name: one numbered attempt,
    // then the error.
    auto r = sb->safe_create_sandbox_file("", std::string(300, 'n') + ".txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "创建上传文件失败: File name too long (os error 36)");
    // Neither attempt may leave a file behind.
    EXPECT_TRUE(fs::is_empty(sb->documents()));

    // A plain file where the category folder should be.
    fs::remove_all(sb->videos());
    // The folder made by init has to go first, since a file cannot take its place. The upload then
    // fails while making the category folder, which shows that this step also happens at upload
    // time.
    write_file(sb->videos(), "not a folder");
    auto v = sb->safe_create_sandbox_file("video", "v.mp4");
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(starts_with(v.error(), "创建分类目录失败: ")) << v.error();
}

TEST_F(SandboxTest, NumberedNamesRunOut) {
    // Takes the numbers 1 to 9999, with the plain name taken below. Had the manager gone on to
    // p_10000.png, the call would succeed and the test fail. Each file is closed at once so that
    // the loop does not use up the process's descriptors.
    for (int i = 1; i <= 9999; ++i)
        ::close(
            ::open((sb->images() / ("p_" + std::to_string(i) + ".png")).c_str(), O_CREAT | O_WRONLY, 0600));
    write_file(sb->images() / "p.png", "x");
    auto r = sb->safe_create_sandbox_file("image", "p.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "同名文件数量超过上限，创建失败");
}

// Calls blocked_entry directly, since places such as /root or /var/lib/u may not exist or be
// readable where the tests run. A home inside a system place is exempt from that place's block,
// but its neighbours are not: with home /var/lib/u, /var/lib/other is still blocked by /var.
// Private entries stay blocked inside an exempt home, so /root/.ssh is refused although
// /root/Larkhome is not. With no home, the exemption does not apply.
TEST(SandboxBlockedEntry, HomeFolderAndItsPrivateEntriesTable) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    const struct {
        const char* name;
        std::optional<fs::path> home;
        fs::path path;
        std::optional<std::string> expect;  // the blocked location, or nothing
    } cases[] = {
        {"root's home is not /root's refusal", fs::path("/root"), "/root/Larkhome/a.mp3", std::nullopt},
        {"root's home itself", fs::path("/root"), "/root", std::nullopt},
        {"root's private entry", fs::path("/root"), "/root/.ssh/id_ed25519", "/root/.ssh"},
        {"root's secret store", fs::path("/root"), "/root/.aws/credentials", "/root/.aws"},
        {"other system place for root", fs::path("/root"), "/etc/passwd", "/etc"},
        {"/root for another user", home, "/root/Larkhome/a.mp3", "/root"},
        {"home under /var", fs::path("/var/lib/u"), "/var/lib/u/Music/a.mp3", std::nullopt},
        {"/var beside that home", fs::path("/var/lib/u"), "/var/lib/other/a.mp3", "/var"},
        {"/var without a home", std::nullopt, "/var/lib/u/a.mp3", "/var"},
        {".aws", home, home / ".aws" / "credentials", (home / ".aws").string()},
        {".netrc", home, home / ".netrc", (home / ".netrc").string()},
        {".docker", home, home / ".docker" / "config.json", (home / ".docker").string()},
        {".kube", home, home / ".kube" / "config", (home / ".kube").string()},
        {"keyrings", home, home / ".local" / "share" / "keyrings" / "login.keyring",
         (home / ".local/share/keyrings").string()},
        {"other .local data", home, home / ".local" / "share" / "music" / "a.mp3", std::nullopt},
        {".password-store", home, home / ".password-store" / "mail.gpg", (home / ".password-store").string()},
        {".mozilla", home, home / ".mozilla" / "firefox" / "logins.json", (home / ".mozilla").string()},
        {"chrome (inside .config)", home, home / ".config" / "google-chrome" / "Login Data",
         (home / ".config").string()},
        {".git-credentials", home, home / ".git-credentials", (home / ".git-credentials").string()},
        {".pki", home, home / ".pki" / "nssdb" / "key4.db", (home / ".pki").string()},
        {"a name that only starts alike", home, home / ".awsome" / "a.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        // Built anew for each row because the home differs, and in one row is absent.
        platform::Folders folders{c.home, tmp.path(), std::nullopt, tmp.path()};
        EXPECT_EQ(sandbox::blocked_entry(c.path, folders), c.expect) << c.name;
    }
}

TEST_F(SandboxTest, TheSettingsFileIsRefusedWhereverItLies) {
    platform::Folders with_exe = folders;
    with_exe.executable = tmp / "bin" / "larkhome_tovu";
    // The places where a settings file is refused here: beside the executable, in the working
    // folder and in Larkhome/desktop below the working folder.
    const fs::path places[] = {
        tmp / "bin" / "desktop_config.json",
        tmp / "work" / "desktop_config.json",
        tmp / "work" / "Larkhome" / "desktop" / "desktop_config.json",
    };
    for (const auto& p : places) write_file(p, R"({"token": "secret"})");
    // Copies kept beside it hold the token too.
    write_file(tmp / "work" / "desktop_config.json.bad", "{}");
    write_file(tmp / "work" / "desktop_config.json.bad.3", "{}");
    write_file(tmp / "work" / ".desktop_config.json.0123456789abcdef.tmp", "{}");
    write_file(tmp / "work" / "other.json", "{}");
    // A settings file reached through a link: the file it names is refused too.
    write_file(shared / "real-settings.json", "{}");
    fs::create_directories(tmp / "linkhome" / ".larkhome");
    fs::create_symlink(shared / "real-settings.json", tmp / "linkhome" / ".larkhome" / "desktop_config.json");
    // The home's settings file is now a link to shared/real-settings.json, whose own name gives
    // nothing away. It can be refused only by following the link.
    with_exe.home = tmp / "linkhome";

    // Every folder holding a test file is shared, so no refusal below can be put down to the file
    // lying outside the sandbox.
    auto made = SandboxManager::init_with_root(
        home / "Larkhome", {(tmp / "bin").string(), (tmp / "work").string(), shared.string()}, with_exe);
    ASSERT_TRUE(made.ok()) << made.error();
    const struct {
        fs::path path;
        bool refused;
    } cases[] = {
        {places[0], true},
        {places[1], true},
        {places[2], true},
        {tmp / "work" / "desktop_config.json.bad", true},
        {tmp / "work" / "desktop_config.json.bad.3", true},
        {tmp / "work" / ".desktop_config.json.0123456789abcdef.tmp", true},
        {shared / "real-settings.json", true},
        {tmp / "work" / "other.json", false},
        {shared / "a.mp3", false},
    };
    for (const auto& c : cases) {
        auto r = made.value()->is_path_allowed(c.path.string());
        // The blocked location in the message is the file itself and not its folder, which is why
        // other.json next to it stays readable.
        if (c.refused)
            EXPECT_EQ(r.ok() ? "ALLOWED" : r.error(), kBlockedPrefix + c.path.string()) << c.path;
        else
            EXPECT_TRUE(r.ok()) << c.path << ": " << r.error();
    }
}
