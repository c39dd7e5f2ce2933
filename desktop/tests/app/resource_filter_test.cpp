// The list filter, its sorts and the sidebar counts.
#include "app/resource_filter.h"
#include "app_fakes.h"

#include <gtest/gtest.h>

namespace larkhome::app {
namespace {

using test::item;

std::vector<std::string> names(const std::vector<ResourceItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

const std::vector<ResourceItem>& catalogue() {
    static const std::vector<ResourceItem> all = {
        item("Song.mp3", "Music", "audio", 300),
        item("clip.mp4", "Videos", "video", 900),
        item("SONG.MP3", "Other", "audio", 300),
        item("photo.jpg", "Pictures", "image", 50),
        item("notes.pdf", "Docs", "file", 10),
        item("Éclair.mp3", "Music", "audio", 5),
        item("apple.png", "Pictures", "image", 900),
        item("weird.bin", "Docs", "other", 1),
    };
    return all;
}

ListQuery q(NavTab tab, SortMode sort = SortMode::Recent,
            std::optional<std::string> collection = std::nullopt, std::string search = {}) {
    return ListQuery{tab, sort, std::move(collection), std::move(search)};
}

struct FilterCase {
    const char* name;
    ListQuery query;
    std::vector<std::string> expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Result) {
    EXPECT_EQ(names(filter_resources(catalogue(), GetParam().query)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    ::testing::Values(
        FilterCase{"AllRecent", q(NavTab::All), {"Song.mp3", "clip.mp4", "SONG.MP3", "photo.jpg", "notes.pdf",
                                     "Éclair.mp3", "apple.png", "weird.bin"}},
        FilterCase{"AudioTab", q(NavTab::Audio), {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},
        FilterCase{"VideoTab", q(NavTab::Video), {"clip.mp4"}},
        FilterCase{"ImagesTab", q(NavTab::Images), {"photo.jpg", "apple.png"}},
        FilterCase{"FilesTabIsExactType", q(NavTab::Files), {"notes.pdf"}},
        FilterCase{"PlaylistsWithoutCollection", q(NavTab::Playlists), {}},
        FilterCase{"PlaylistsCollection", q(NavTab::Playlists, SortMode::Recent, "Music"),
                   {"Song.mp3", "Éclair.mp3"}},
        FilterCase{"FoldersTabEmpty", q(NavTab::Folders), {}},
        FilterCase{"StatusTabEmpty", q(NavTab::Status), {}},
        FilterCase{"SearchLower", q(NavTab::All, SortMode::Recent, std::nullopt, "mp3"), {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},
        FilterCase{"SearchUpper", q(NavTab::All, SortMode::Recent, std::nullopt, "MP3"), {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},
        FilterCase{"SearchFolder", q(NavTab::All, SortMode::Recent, std::nullopt, "pict"), {"photo.jpg", "apple.png"}},
        FilterCase{"NonAsciiSameCaseOnly", q(NavTab::All, SortMode::Recent, std::nullopt, "éclair"), {}},
        FilterCase{"NonAsciiExactCase", q(NavTab::All, SortMode::Recent, std::nullopt, "Écl"), {"Éclair.mp3"}},
        FilterCase{"NameSortUnicodeFold", q(NavTab::Audio, SortMode::Name),
                   {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},  // stable tie; é after ASCII bytes
        FilterCase{"NameSortAll", q(NavTab::Images, SortMode::Name), {"apple.png", "photo.jpg"}},
        FilterCase{"SizeDescStableTies", q(NavTab::All, SortMode::SizeDesc),
                   {"clip.mp4", "apple.png", "Song.mp3", "SONG.MP3", "photo.jpg", "notes.pdf",
                    "Éclair.mp3", "weird.bin"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, NameSortFoldsNonAsciiCase) {
    const std::vector<ResourceItem> all = {item("Ωmega", "", "file"), item("éa", "", "file"),
                                           item("Éb", "", "file"), item("ωa", "", "file"),
                                           item("ab", "", "file"), item("a", "", "file")};
    EXPECT_EQ(names(filter_resources(all, q(NavTab::All, SortMode::Name))),
              (std::vector<std::string>{"a", "ab", "éa", "Éb", "ωa", "Ωmega"}));
}

TEST(Filter, UnicodeLower) {
    EXPECT_EQ(unicode_lower("ÀÉÎ ΣΑΣ Straße İ"), "àéî σας straße i\xCC\x87");
    EXPECT_EQ(unicode_lower("ABC\xFF" "D"), "abc\xFF" "d");  // invalid byte kept
    EXPECT_EQ(ascii_lower("ÀBC"), "Àbc");
}

TEST(Filter, CountsCoverTheWholeCatalogue) {
    const auto counts = count_resources(catalogue());
    EXPECT_EQ(counts, (NavCounts{8, 5, 3, 1, 2, 2}));
    EXPECT_EQ(count_resources({}), (NavCounts{0, 0, 0, 0, 0, 0}));
}

TEST(Filter, CollectAudioItemsKeepsScanOrder) {
    EXPECT_EQ(names(collect_audio_items(catalogue())),
              (std::vector<std::string>{"Song.mp3", "SONG.MP3", "Éclair.mp3"}));
    std::vector<ResourceItem> odd = {item("x", "", "Audio"), item("y", "", "audio ")};
    EXPECT_TRUE(collect_audio_items(odd).empty());
}

}  // namespace
}  // namespace larkhome::app

namespace larkhome::app {
namespace {

TEST(Filter, ListCachesShareSingleKindLists) {
    const auto audio_tab = build_list_caches(catalogue(), q(NavTab::Audio));
    EXPECT_EQ(audio_tab.audio.get(), audio_tab.filtered.get());
    EXPECT_TRUE(audio_tab.images->empty());
    const auto all = build_list_caches(catalogue(), q(NavTab::All, SortMode::SizeDesc));
    EXPECT_EQ(names(*all.audio), (std::vector<std::string>{"Song.mp3", "SONG.MP3", "Éclair.mp3"}));
    EXPECT_EQ(names(*all.images), (std::vector<std::string>{"apple.png", "photo.jpg"}));
    EXPECT_EQ(all.counts, count_resources(catalogue()));
}

}  // namespace
}  // namespace larkhome::app
