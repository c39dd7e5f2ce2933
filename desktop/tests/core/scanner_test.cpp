/*
 * Runs the folder scanner over real files in a temporary folder and checks which files are listed,
 * what their records hold and how ids are formed. The fixture's scan() fixes the user, device and
 * folder settings, so a test varies only its roots and time budget. Results are looked up by name
 * through by_name, or by position where the order of the roots matters. Expected ids come from a
 * separate digest helper, with modification times pinned first where a file on disk is involved.
 * Id generation, extension lookup, root collection and duration formatting are also called
 * directly.
 */
#include "scanner.h"
#include "larkhome/common/json.h"
#include "larkhome/common/resource_item_json.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

using namespace larkhome;
using namespace std::chrono_literals;
using larkhome::test::TempDir;
using larkhome::test::write_file;
namespace fs = std::filesystem;

namespace {

// Computes the expected id digits with OpenSSL directly, not with the scanner's code, so a mistake
// there cannot cancel itself out. Only the first 8 of the 16 digest bytes are used.
std::string md5_hex8(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    // 16 hex digits and a NUL. Each pass overwrites the NUL left by the one before, and the last
    // pass leaves it at index 16.
    char out[17];
    // Two hex digits and the NUL always fit the 3 bytes given: nothing to check.
    for (int i = 0; i < 8; ++i) (void)std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Sets the access and modification times together, on a link itself and not on its target. A
// failed ASSERT returns only from this helper; the calling test carries on.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Items with the same name overwrite each other, so a test that must notice repeats has to check
// the vector's size first. The map also hands names back in byte order.
std::map<std::string, ResourceItem> by_name(const std::vector<ResourceItem>& items) {
    std::map<std::string, ResourceItem> out;
    for (const auto& i : items) out[i.name] = i;
    return out;
}

class ScannerTest : public ::testing::Test {
protected:
    TempDir tmp;
    // The working folder is the temporary folder itself, so the relative root "Rel" means tmp/Rel.
    platform::Folders folders{tmp / "home", tmp.path(), std::nullopt, tmp.path()};
    std::vector<ResourceItem> scan(const std::vector<std::string>& roots,
                                   std::chrono::nanoseconds budget = 45s) {
        return scanner::scan_folders(roots, 42, "dev_pc_abcdef01", budget, folders);
    }
};

}  // namespace

TEST(ScannerIds, MatchIndependentDigests) {
    EXPECT_EQ(scanner::generate_resource_id("/music/a.mp3", 1234, 1700000000123456789ull),
              "res_8a2bd1be198c1f34");
    EXPECT_EQ(scanner::generate_resource_id("/music/中文.flac", 0, 0), "res_abc9539892232401");
    // Times beyond 64 bits of nanoseconds keep every digit.
    const unsigned __int128 far = static_cast<unsigned __int128>(20000000000ull) * 1000000000u;
    // 20000000000 seconds are 20000000000000000000 ns, above the 64-bit limit of
    // 18446744073709551615. A 64-bit count would wrap round to 1553255926290448384 and give a
    // different id.
    EXPECT_EQ(scanner::generate_resource_id("/x", 1, far), "res_" + md5_hex8("/x:1:20000000000000000000"));
}

// Extensions are passed without the dot and matched in any letter case. Unknown ones fall back to
// application/octet-stream and "file".
TEST(ScannerKinds, ExtensionTable) {
    const std::pair<const char*, std::pair<const char*, const char*>> rows[] = {
        {"MP3", {"audio/mpeg", "audio"}},
        {"flac", {"audio/flac", "audio"}},
        {"Mkv", {"video/x-matroska", "video"}},
        {"svg", {"image/svg+xml", "image"}},
        {"JPEG", {"image/jpeg", "image"}},
        {"epub", {"application/epub+zip", "file"}},
        {"docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "file"}},
        {"xyz", {"application/octet-stream", "file"}},
        {"app", {"application/octet-stream", "file"}},
    };
    for (const auto& [ext, want] : rows) {
        const auto k = scanner::classify_extension(ext);
        EXPECT_STREQ(k.mime_type, want.first) << ext;
        EXPECT_STREQ(k.type, want.second) << ext;
    }
}

TEST_F(ScannerTest, WalkRulesAndRecords) {
    const fs::path root = tmp / "Music";
    write_file(root / "Song.MP3", "12345");
    // README has no extension and "trailing." has an empty one, so neither is listed. An unknown
    // extension is enough: notes.xyz appears.
    write_file(root / "README", "x");
    write_file(root / "trailing.", "x");
    write_file(root / "notes.xyz", "x");
    write_file(root / "x.app", "x");
    // Folders with such endings are skipped with all they contain, in any letter case, while the
    // plain file x.app above is listed.
    write_file(root / "MyApp.APP" / "inside.mp3", "x");
    write_file(root / "Stuff.photoslibrary" / "p.jpg", "x");
    write_file(root / ".hidden" / "h.mp3", "x");
    write_file(root / ".dot.mp3", "x");
    write_file(root / "node_modules" / "n.mp3", "x");
    write_file(root / "__MACOSX" / "m.mp3", "x");
    write_file(root / "Library" / "l.mp3", "x");
    write_file(root / "Album" / "Deep" / "t.flac", "x");
    write_file(root / "Library.mp3", "x");  // a file named like a skipped folder is listed
    write_file(tmp / "big.bin", std::string(1000, 'b'));
    fs::create_symlink(tmp / "big.bin", root / "link.mp3");
    fs::create_symlink(root / "Album", root / "album-link");
    // 0xFF and 0xFE cannot occur in UTF-8. The names on disk keep these bytes, but the listed text
    // shows U+FFFD in their place.
    write_file(root / "odd\xFFname.mp3", "x");
    write_file(root / "dir\xFE" / "inner.ogg", "x");

    const auto items = by_name(scan({root.string()}));
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& [n, _] : items) names.push_back(n);
    // Byte order puts capitals before small letters, so the expected names must be kept in that
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"Library.mp3", "Song.MP3", "inner.ogg", "link.mp3",
                                               "notes.xyz", "odd\xEF\xBF\xBDname.mp3", "t.flac", "x.app"}));

    const ResourceItem& song = items.at("Song.MP3");
    EXPECT_EQ(song.type, "audio");
    EXPECT_EQ(song.mime_type, "audio/mpeg");
    EXPECT_EQ(song.folder, "Music");
    EXPECT_EQ(song.path, (root / "Song.MP3").string());
    EXPECT_EQ(song.size, 5u);
    EXPECT_EQ(song.user_id, 42u);
    EXPECT_EQ(song.device_id, "dev_pc_abcdef01");
    EXPECT_EQ(song.duration, 0);
    EXPECT_EQ(song.thumbnail, "");
    EXPECT_EQ(items.at("notes.xyz").mime_type, "application/octet-stream");
    EXPECT_EQ(items.at("x.app").type, "file");
    EXPECT_EQ(items.at("t.flac").folder, "Deep");
    // The size is that of the link itself, which is the length of its target path, and not the
    // 1000 bytes of big.bin.
    EXPECT_EQ(items.at("link.mp3").size, fs::read_symlink(root / "link.mp3").native().size());
    // A folder name that is not valid UTF-8 is replaced by the default label, while the path keeps
    // the name with the bad byte replaced.
    EXPECT_EQ(items.at("inner.ogg").folder, "默认目录");
    EXPECT_EQ(items.at("inner.ogg").path, (root / "dir\xEF\xBF\xBD" / "inner.ogg").string());

    // "res_" and 16 hex digits make 20 characters.
    for (const auto& [n, item] : items) EXPECT_EQ(item.id.size(), 20u) << n;

    const auto j = resource_item_to_json(song);
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    // Fixes the order of the keys as well as their names. The zero duration and the empty
    // thumbnail are left out of the JSON.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "device_id", "name", "folder", "type", "path",
                                              "size", "mime_type"}));
}

TEST_F(ScannerTest, IdUsesPathSizeAndFixedModificationTime) {
    const fs::path file = tmp / "Music" / "a.mp3";
    write_file(file, "abc");
    set_mtime(file, 1700000000, 123456789);
    auto items = scan({(tmp / "Music").string()});
    ASSERT_EQ(items.size(), 1u);
    // The hashed text is path, size and time joined by colons: 3 bytes, then 1700000000 s and
    // 123456789 ns written as a single nanosecond count.
    EXPECT_EQ(items[0].id, "res_" + md5_hex8(file.string() + ":3:1700000000123456789"));
    // A time before the epoch counts as 0.
    set_mtime(file, -5, 0);
    items = scan({(tmp / "Music").string()});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "res_" + md5_hex8(file.string() + ":3:0"));
}

TEST_F(ScannerTest, RootsAreDeduplicatedAndNestedFilesListedOnce) {
    const fs::path sandbox = tmp / "Larkhome";
    write_file(sandbox / "top.mp3", "x");
    write_file(sandbox / "inner" / "in.mp3", "x");
    // The sandbox comes first and its padded repeat is dropped, as are blank entries.
    // inner/../inner is recognised as inner. The missing folder is kept, trimmed, since collecting
    // does not require a root to exist.
    const auto roots = scanner::collect_scan_roots(
        sandbox,
        {"  " + sandbox.string() + "  ", "", "   ", (sandbox / "inner").string(),
         (sandbox / "inner" / ".." / "inner").string(), (tmp / "missing").string() + " "},
        folders);
    EXPECT_EQ(roots, (std::vector<std::string>{sandbox.string(), (sandbox / "inner").string(),
                                               (tmp / "missing").string()}));
    const auto items = scan(roots);
    // in.mp3 is reachable from both roots. The count is checked on the vector because by_name
    // would hide a repeat.
    ASSERT_EQ(items.size(), 2u);
    const auto named = by_name(items);
    EXPECT_EQ(named.size(), 2u);
    EXPECT_EQ(named.at("in.mp3").folder, "inner");
    EXPECT_EQ(named.at("in.mp3").path, (sandbox / "inner" / "in.mp3").string());
}

// Skip rules apply to what is found inside a root, not to the root: a folder named Library or
// starting with a dot is walked when it is shared directly. Blank and missing roots are passed
// over without stopping the scan, and results follow the order of the roots.
TEST_F(ScannerTest, RootsNeverMeetTheSkipRules) {
    write_file(tmp / "Library" / "a.mp3", "x");
    write_file(tmp / ".secret-share" / "b.mp3", "x");
    const auto items = scan(
        {(tmp / "Library").string(), "  ", (tmp / "nowhere").string(), (tmp / ".secret-share").string()});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "a.mp3");
    EXPECT_EQ(items[0].folder, "Library");
    EXPECT_EQ(items[1].name, "b.mp3");
}

TEST_F(ScannerTest, RelativeRootIsTakenFromTheWorkingFolder) {
    write_file(tmp / "Rel" / "a.mp3", "x");
    const auto items = scan({"Rel"});
    ASSERT_EQ(items.size(), 1u);
    // The path keeps the root as it was written and is not made absolute.
    EXPECT_EQ(items[0].path, "Rel/a.mp3");
    EXPECT_EQ(items[0].folder, "Rel");
    // The trailing "." is ignored when the folder name is taken.
    EXPECT_EQ(scan({"Rel/."})[0].folder, "Rel");
    // A file directly inside "." has no usable folder name.
    platform::Folders inside = folders;
    inside.working = tmp / "Rel";
    const auto dot = scanner::scan_folders({"."}, 0, "d", 45s, inside);
    ASSERT_EQ(dot.size(), 1u);
    EXPECT_EQ(dot[0].path, "./a.mp3");
    EXPECT_EQ(dot[0].folder, "默认目录");
}

TEST_F(ScannerTest, BudgetAndEmptyInput) {
    write_file(tmp / "M" / "a.mp3", "x");
    // With no time to spend, the scan returns an empty list although the folder holds a file that
    // would be listed.
    EXPECT_TRUE(scan({(tmp / "M").string()}, 0s).empty());
    EXPECT_TRUE(scan({}).empty());
    EXPECT_EQ(scanner::format_duration(45s), "45s");
    // Durations use the largest unit that fits, with a fraction if needed, so 1500 ms becomes 1.5s
    // but 250 ms stays in milliseconds.
    EXPECT_EQ(scanner::format_duration(1500ms), "1.5s");
    EXPECT_EQ(scanner::format_duration(250ms), "250ms");
    EXPECT_EQ(scanner::format_duration(0s), "0ns");
}

TEST_F(ScannerTest, RefusedLocationsAreNotWalked) {
    // A shared root that resolves into a system place is passed over as a whole.
    fs::create_symlink("/etc", tmp / "etc-link");
    EXPECT_TRUE(scan({(tmp / "etc-link").string()}).empty());
    // So is the home folder's settings folder, even when shared directly.
    write_file(tmp / "home" / ".larkhome" / "desktop_config.json", "{}");
    // An ordinary file beside the settings file, so an empty result shows that the whole folder is
    // refused and not just that one file.
    write_file(tmp / "home" / ".larkhome" / "x.txt", "x");
    EXPECT_TRUE(scan({(tmp / "home" / ".larkhome").string()}).empty());
    write_file(tmp / "home" / "ok.txt", "x");
    EXPECT_EQ(scan({(tmp / "home").string()}).size(), 1u);
}

TEST_F(ScannerTest, TheSettingsFileIsNeverListed) {
    // The working folder is shared here, so every place a settings file may lie is walked.
    folders.executable = tmp / "bin" / "larkhome_tovu";
    // None of these names starts with a dot or lacks an extension, so the ordinary skip rules
    // would not keep them out.
    const char* hidden[] = {
        "bin/desktop_config.json",
        "desktop_config.json",
        "desktop_config.json.bad",
        "desktop_config.json.bad.1",
        "Larkhome/desktop/desktop_config.json",
    };
    for (const char* name : hidden) write_file(tmp / name, R"({"token": "secret"})");
    write_file(tmp / "other.json", "{}");
    write_file(tmp / "Music" / "desktop_config.json", "{}");  // no settings place: listed
    const auto items = by_name(scan({tmp.path().string()}));
    EXPECT_EQ(items.size(), 2u);
    EXPECT_TRUE(items.count("other.json"));
    ASSERT_TRUE(items.count("desktop_config.json"));
    // The same file name is listed from Music, so the place decides and not the name alone.
    EXPECT_EQ(items.at("desktop_config.json").path, (tmp / "Music" / "desktop_config.json").string());
}
