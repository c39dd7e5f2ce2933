// The list filter, its sorts and the sidebar counts.
#include "app/resource_filter.h"
#include "app_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace larkhome::app {
namespace {

using test::item;

// A template because the lists compared here come in several types: plain vectors, the catalogue
// and the views into it.
template <class List>
std::vector<std::string> names(const List& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

// The order is part of the data: it is the scan order that Recent shows and that ties fall back
// on, and a later test takes record 3 by position. Two pairs share a size (300 and 900), and two
// names differ only in case.
const std::vector<ResourceItem>& catalogue() {
    static const std::vector<ResourceItem> all = {
        item("Song.mp3", "Music", "audio", 300),     item("clip.mp4", "Videos", "video", 900),
        item("SONG.MP3", "Other", "audio", 300),     item("photo.jpg", "Pictures", "image", 50),
        item("notes.pdf", "Docs", "file", 10),       item("Éclair.mp3", "Music", "audio", 5),
        item("apple.png", "Pictures", "image", 900), item("weird.bin", "Docs", "other", 1),
    };
    return all;
}

ListQuery q(NavTab tab, SortMode sort = SortMode::Recent,
            std::optional<std::string> collection = std::nullopt, std::string search = {}) {
    return ListQuery{tab, sort, std::move(collection), std::move(search)};
}

// `expected` lists names in order, so a case checks the sort as well as the selection.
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

// The Files tab takes the exact type "file", so "weird.bin" of type "other" shows up under All
// alone. Search looks in name and folder ("pict" finds the Pictures items) and folds ASCII letters
// only: "Écl" finds "Éclair.mp3", "éclair" does not. By name, both songs fold to "song.mp3" and
// keep catalogue order. By size, clip.mp4 and apple.png tie at 900, so the earlier record comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    ::testing::Values(
        FilterCase{"AllRecent",
                   q(NavTab::All),
                   {"Song.mp3", "clip.mp4", "SONG.MP3", "photo.jpg", "notes.pdf", "Éclair.mp3", "apple.png",
                    "weird.bin"}},
        FilterCase{"AudioTab", q(NavTab::Audio), {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},
        FilterCase{"VideoTab", q(NavTab::Video), {"clip.mp4"}},
        FilterCase{"ImagesTab", q(NavTab::Images), {"photo.jpg", "apple.png"}},
        FilterCase{"FilesTabIsExactType", q(NavTab::Files), {"notes.pdf"}},
        FilterCase{"PlaylistsWithoutCollection", q(NavTab::Playlists), {}},
        FilterCase{"PlaylistsCollection",
                   q(NavTab::Playlists, SortMode::Recent, "Music"),
                   {"Song.mp3", "Éclair.mp3"}},
        FilterCase{"FoldersTabEmpty", q(NavTab::Folders), {}},
        FilterCase{"StatusTabEmpty", q(NavTab::Status), {}},
        FilterCase{"SearchLower",
                   q(NavTab::All, SortMode::Recent, std::nullopt, "mp3"),
                   {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},
        FilterCase{"SearchUpper",
                   q(NavTab::All, SortMode::Recent, std::nullopt, "MP3"),
                   {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},
        FilterCase{"SearchFolder",
                   q(NavTab::All, SortMode::Recent, std::nullopt, "pict"),
                   {"photo.jpg", "apple.png"}},
        FilterCase{"NonAsciiSameCaseOnly", q(NavTab::All, SortMode::Recent, std::nullopt, "éclair"), {}},
        FilterCase{
            "NonAsciiExactCase", q(NavTab::All, SortMode::Recent, std::nullopt, "Écl"), {"Éclair.mp3"}},
        FilterCase{"NameSortUnicodeFold",
                   q(NavTab::Audio, SortMode::Name),
                   {"Song.mp3", "SONG.MP3", "Éclair.mp3"}},  // stable tie; é after ASCII bytes
        FilterCase{"NameSortAll", q(NavTab::Images, SortMode::Name), {"apple.png", "photo.jpg"}},
        FilterCase{"SizeDescStableTies",
                   q(NavTab::All, SortMode::SizeDesc),
                   {"clip.mp4", "apple.png", "Song.mp3", "SONG.MP3", "photo.jpg", "notes.pdf", "Éclair.mp3",
                    "weird.bin"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Names are compared by their lower-cased UTF-8 bytes, so "Éb" sorts as "éb", after "éa", and
// accented Latin letters come after ASCII but before Greek. With ASCII folding alone, "Éb" would
// come before "éa" and "Ωmega" before "ωa".
TEST(Filter, NameSortFoldsNonAsciiCase) {
    const std::vector<ResourceItem> all = {item("Ωmega", "", "file"), item("éa", "", "file"),
                                           item("Éb", "", "file"),    item("ωa", "", "file"),
                                           item("ab", "", "file"),    item("a", "", "file")};
    EXPECT_EQ(names(filter_resources(all, q(NavTab::All, SortMode::Name))),
              (std::vector<std::string>{"a", "ab", "éa", "Éb", "ωa", "Ωmega"}));
}

TEST(Filter, UnicodeLower) {
    // Full Unicode rules, not a letter-by-letter table: the capital sigma that ends a word becomes
    // ς while the first becomes σ, and ß stays. İ turns into i plus a combining dot, three bytes
    // from two, so the result can be longer than the input.
    EXPECT_EQ(unicode_lower("ÀÉÎ ΣΑΣ Straße İ"), "àéî σας straße i\xCC\x87");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xFFD"
    // would be read as one escape. The D after the invalid byte must still be lowered, so decoding
    // goes on past it.
    EXPECT_EQ(unicode_lower("ABC\xFF"
                            "D"),
              "abc\xFF"
              "d");  // invalid byte kept
    // À stays as it is. The search depends on this narrower folding, the name sort on
    // unicode_lower().
    EXPECT_EQ(ascii_lower("ÀBC"), "Àbc");
}

TEST(Filter, CountsCoverTheWholeCatalogue) {
    const auto counts = count_resources(catalogue());
    // In order: 8 items, 5 distinct folders, 3 audio, 1 video, 2 images and 2 others. The last
    // number takes in "notes.pdf" and "weird.bin" alike, so it can be larger than the list under
    // the Files tab.
    EXPECT_EQ(counts, (NavCounts{8, 5, 3, 1, 2, 2}));
    EXPECT_EQ(count_resources({}), (NavCounts{0, 0, 0, 0, 0, 0}));
}

TEST(Filter, CollectAudioItemsKeepsScanOrder) {
    EXPECT_EQ(names(collect_audio_items(catalogue())),
              (std::vector<std::string>{"Song.mp3", "SONG.MP3", "Éclair.mp3"}));
    // Types are matched exactly: a capital letter or a trailing space is enough to keep an item
    // out of the audio list.
    std::vector<ResourceItem> odd = {item("x", "", "Audio"), item("y", "", "audio ")};
    EXPECT_TRUE(collect_audio_items(odd).empty());
}

}  // namespace
}  // namespace larkhome::app

namespace larkhome::app {
namespace {

TEST(Filter, ListCachesShareSingleKindLists) {
    const auto audio_tab = build_list_caches(catalogue(), q(NavTab::Audio));
    // Same pointer, not just equal content: on the Audio tab the filtered list already holds
    // nothing but audio, so no second list is built. The image list is empty there but still a
    // valid pointer.
    EXPECT_EQ(audio_tab.audio.get(), audio_tab.filtered.get());
    EXPECT_TRUE(audio_tab.images->empty());
    const auto all = build_list_caches(catalogue(), q(NavTab::All, SortMode::SizeDesc));
    EXPECT_EQ(names(*all.audio), (std::vector<std::string>{"Song.mp3", "SONG.MP3", "Éclair.mp3"}));
    // The per-kind lists follow the sort of the filtered list: apple.png (900) comes before
    // photo.jpg (50), although the catalogue has them the other way round.
    EXPECT_EQ(names(*all.images), (std::vector<std::string>{"apple.png", "photo.jpg"}));
    EXPECT_EQ(all.counts, count_resources(catalogue()));
}

}  // namespace
}  // namespace larkhome::app

namespace larkhome::app {
namespace {

// The plain form of the filter: test every record, then stable-sort copies by their keys. The
// catalogue's precomputed orders must give exactly this.
std::vector<std::string> reference_ids(const std::vector<ResourceItem>& all, const ListQuery& query) {
    // Search folds ASCII letters on both sides, unlike the name sort below, which uses
    // unicode_lower(). Using one folding for both would change results: "é" must not find "Émile",
    // yet the two sort as equals.
    const std::string needle = ascii_lower(query.search_query);
    const auto has = [&](const std::string& text) {
        return ascii_lower(text).find(needle) != std::string::npos;
    };
    std::vector<ResourceItem> kept;
    for (const auto& r : all) {
        bool tab = false;
        switch (query.tab) {
            case NavTab::All: tab = true; break;
            case NavTab::Playlists:
                // No collection chosen means no match, not every folder. The comparison is exact,
                // so "Mix" does not take in "mix".
                tab = query.selected_collection && r.folder == *query.selected_collection;
                break;
            case NavTab::Audio: tab = r.type == "audio"; break;
            case NavTab::Video: tab = r.type == "video"; break;
            case NavTab::Images: tab = r.type == "image"; break;
            case NavTab::Files: tab = r.type == "file"; break;
            // These tabs do not list files, so `tab` stays false and the result is empty whatever
            // the search says.
            case NavTab::Folders:
            case NavTab::Status: break;
        }
        if (tab && (needle.empty() || has(r.name) || has(r.folder))) kept.push_back(r);
    }
    // Recent has no branch: the records stay in the order they were scanned.
    if (query.sort == SortMode::Name) {
        // Stability is part of the contract, because equal keys must keep scan order. A plain
        // std::sort could order ties differently and make the comparison meaningless.
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return unicode_lower(a.name) < unicode_lower(b.name);
        });
    } else if (query.sort == SortMode::SizeDesc) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.size > b.size; });
    }
    // Ids and not names, because many names in the test data are equal and a swapped tie would
    // otherwise go unseen.
    std::vector<std::string> ids;
    ids.reserve(kept.size());
    for (const auto& r : kept) ids.push_back(r.id);
    return ids;
}

template <class List>
std::vector<std::string> ids(const List& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Many equal names (in several cases and scripts) and equal sizes, so ties decide the order.
std::vector<ResourceItem> tie_heavy_catalogue() {
    static const char* kNames[] = {"b",     "B",  "a", "Émile", "émile", "Ωmega",
                                   "ωmega", "İz", "a", "Zz",    "zZ",    ""};
    static const char* kTypes[] = {"audio", "image", "video", "file", "Audio", "audio"};
    static const char* kFolders[] = {"Mix", "mix", "Pictures", ""};
    std::vector<ResourceItem> all;
    for (std::size_t i = 0; i < 97; ++i) {
        // The multipliers step through the tables at different rates, which gives repeated names
        // with varying folders and sizes and the same data on each run. For i = 1: name 7 "İz",
        // folder 1 "mix", type 3 "file", size 11 % 4 = 3.
        ResourceItem r =
            test::item(kNames[(i * 7) % 12], kFolders[(i * 5) % 4], kTypes[(i * 3) % 6], (i * 11) % 4);
        // Replaces the id that item() makes from the name, which would be shared by records of the
        // same name. With the index in it, an id tells which of several tied records came first.
        r.id = "res_" + std::to_string(i);
        all.push_back(std::move(r));
    }
    return all;
}

// Checks the fast path against reference_ids() for the combinations of tab, sort, search and
// collection, through both filter_resources() and build_list_caches(). A new tab or sort mode has
// to be added to the reference as well, or the two will disagree.
TEST(Filter, PrecomputedOrdersMatchStableSortsOfEveryQuery) {
    const std::vector<ResourceItem> items = tie_heavy_catalogue();
    const ResourceList all(items);
    for (NavTab tab : kNavTabs) {
        for (SortMode sort : kSortModes) {
            // The searches cover an empty needle, which keeps everything, upper-case input that
            // must be folded, a single letter, and a non-ASCII letter that matches in its own case
            // only.
            for (const char* search : {"", "MI", "z", "é"}) {
                // The collection is set for the other tabs too, which must ignore it; only
                // Playlists reads it.
                for (const std::optional<std::string>& collection :
                     {std::optional<std::string>{}, std::optional<std::string>{"Mix"}}) {
                    const ListQuery query = q(tab, sort, collection, search);
                    const auto expected = reference_ids(items, query);
                    SCOPED_TRACE(std::string(nav_tab_name(tab)) + " " + sort_mode_name(sort) + " \"" +
                                 search + "\"");
                    EXPECT_EQ(ids(filter_resources(all, query)), expected);
                    const ListCaches caches = build_list_caches(all, query);
                    EXPECT_EQ(ids(*caches.filtered), expected);
                    // The expected audio and image lists are picked out of the filtered list, so
                    // the cached ones must have the same members in the same order.
                    std::vector<std::string> audio, images;
                    for (const auto& r : *caches.filtered) {
                        if (r.type == "audio") audio.push_back(r.id);
                        if (r.type == "image") images.push_back(r.id);
                    }
                    EXPECT_EQ(ids(*caches.audio), audio);
                    EXPECT_EQ(ids(*caches.images), images);
                }
            }
        }
    }
}

TEST(Filter, CachedListsPointIntoTheCatalogueAndKeepItAlive) {
    ResourceList all(catalogue());
    // Record 3 is "photo.jpg". Its address is kept to show that the lists refer to the catalogue's
    // own records.
    const ResourceItem* first_image = &all[3];
    const ListCaches caches = build_list_caches(all, q(NavTab::Images, SortMode::Name));
    // "apple.png" then "photo.jpg": the records themselves, not copies.
    ASSERT_EQ(caches.filtered->size(), 2u);
    EXPECT_EQ(&(*caches.filtered)[1], first_image);
    // row() gives the position in the catalogue, not in the list: "photo.jpg" is second by name
    // but was scanned as record 3.
    EXPECT_EQ(caches.filtered->row(1), 3u);
    // For this to hold, the lists must share ownership of the records, and clear() must let go of
    // the catalogue's share instead of erasing the records in place.
    all.clear();  // a new scan replaces the catalogue; lists made from the old one still read it
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(names(*caches.images), (std::vector<std::string>{"apple.png", "photo.jpg"}));
    EXPECT_EQ(names(caches.images->to_vector()), (std::vector<std::string>{"apple.png", "photo.jpg"}));
    // A default-made view or catalogue has no records behind it and must still answer questions
    // about its content, as a window may ask before its first scan.
    EXPECT_TRUE(ResourceView().empty());
    EXPECT_EQ(ResourceList().counts(), (NavCounts{0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace larkhome::app
