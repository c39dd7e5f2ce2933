// The library views' rules apart from widgets: row kinds and looks, the current track, index
// lookup, collection grouping, photo paging and lightbox stepping.
#include "app/larkhome_app.h"
#include "ui/views/collections_grouping.h"
#include "ui/views/library_rows.h"
#include "ui/views/photo_paging.h"

#include <gtest/gtest.h>

namespace larkhome::ui::views {
namespace {

using Icon = app::IconName;
using app::lightbox_step;

// Checks the functions that decide what the library views show, using plain values and no widgets.
// Items are sorted into kinds, kinds into icons and labels, and folders into collections, while
// paging and lightbox steps are simple index arithmetic. Most tests are tables whose rows carry a
// name or their inputs into the failure message. This helper builds an item whose path is made
// from its folder and name, leaving the other fields at their defaults.
ResourceItem item(std::string id, std::string name, std::string folder, std::string type) {
    ResourceItem r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.folder = std::move(folder);
    r.type = std::move(type);
    r.path = "/media/" + r.folder + "/" + r.name;
    return r;
}

TEST(LibraryRows, KindsAndLooks) {
    EXPECT_EQ(row_kind("audio"), RowKind::Audio);
    EXPECT_EQ(row_kind("video"), RowKind::Video);
    EXPECT_EQ(row_kind("image"), RowKind::Image);
    EXPECT_EQ(row_kind("file"), RowKind::Other);
    EXPECT_EQ(row_kind("Audio"), RowKind::Other);  // compared exactly
    EXPECT_EQ(row_kind(""), RowKind::Other);

    struct Case {
        const char* name;
        RowKind kind;
        bool current, playing;
        Icon kind_icon;
        const char* label_en;
        Icon action_icon;
        std::uint32_t action_bg;
    };
    // The playing flag matters only together with current: alone it leaves an audio row looking
    // idle, and current alone changes just the kind icon. The last row sets both on a non-audio
    // kind to show that they are ignored there.
    const Case cases[] = {
        {"audio", RowKind::Audio, false, false, Icon::Music, "Play", Icon::Play, 0x2563EB},
        {"audio playing elsewhere", RowKind::Audio, false, true, Icon::Music, "Play", Icon::Play, 0x2563EB},
        {"current paused", RowKind::Audio, true, false, Icon::Volume2, "Play", Icon::Play, 0x2563EB},
        {"current playing", RowKind::Audio, true, true, Icon::Volume2, "Playing", Icon::Pause, 0x2563EB},
        {"video", RowKind::Video, false, false, Icon::Video, "Open Player", Icon::Play, 0x2563EB},
        {"image", RowKind::Image, false, false, Icon::Image, "View Photo", Icon::Eye, 0xEFF6FF},
        {"other", RowKind::Other, true, true, Icon::FileText, "Open File", Icon::ExternalLink, 0xEFF6FF},
    };
    for (const Case& c : cases) {
        const RowLook look = row_look(c.kind, c.current, c.playing);
        EXPECT_EQ(look.kind_icon, c.kind_icon) << c.name;
        // The labels are C strings, so STREQ compares their characters where EXPECT_EQ would
        // compare pointers.
        EXPECT_STREQ(look.action_en, c.label_en) << c.name;
        EXPECT_EQ(look.action_icon, c.action_icon) << c.name;
        EXPECT_EQ(look.action_background, c.action_bg) << c.name;
    }
    EXPECT_STREQ(row_look(RowKind::Audio, true, true).action_zh, "播放中");
    EXPECT_STREQ(row_look(RowKind::Other, false, false).action_zh, "默认打开");
}

TEST(LibraryRows, CurrentTrackAndIndexLookup) {
    audio::AudioSnapshot s;
    // A default snapshot has an empty queue, so there is no current track whatever its index
    // holds.
    EXPECT_FALSE(current_track_id(s));
    s.queue = {item("res_a", "a.mp3", "A", "audio"), item("res_b", "b.mp3", "A", "audio")};
    s.current_index = 1;
    EXPECT_EQ(current_track_id(s), "res_b");
    s.current_index = 2;  // past the end of the queue
    EXPECT_FALSE(current_track_id(s));

    EXPECT_EQ(index_of_id(s.queue, "res_b"), 1u);
    // A missing id gives 0, the same answer as a match in the first place or an empty list. A
    // caller cannot tell a miss from the first item, and must check for an empty list before
    // indexing with the result.
    EXPECT_EQ(index_of_id(s.queue, "res_zz"), 0u);
    EXPECT_EQ(index_of_id({}, "res_a"), 0u);
}

TEST(CollectionsGrouping, Table) {
    // "music" and "Music" are separate folders here, and their items are interleaved so that
    // grouping cannot rely on neighbours.
    const std::vector<ResourceItem> all = {
        item("1", "Song.mp3", "music", "audio"),  item("2", "clip.mp4", "Music", "video"),
        item("3", "loose.txt", "", "file"),       item("4", "cover.jpg", "music", "image"),
        item("5", "Intro.mp3", "Music", "audio"), item("6", "live.flac", "Concerts", "audio"),
        item("7", "notes.md", "Concerts", "doc"), item("8", "音乐.mp3", "晨间", "audio"),
    };
    struct Case {
        const char* name;
        const char* query;
        std::vector<std::string> names;  // card order
        std::vector<std::size_t> sizes;
    };
    // The order is that of the raw UTF-8 bytes: "C" is 0x43, "M" 0x4D, "m" 0x6D, and "晨" starts
    // with 0xE6. A folder match keeps all its items, while "intro" matches one name only and so
    // leaves Music with 1 of its 2 items.
    const Case cases[] = {
        {"no search: byte order, upper case first, empty folder first",
         "",
         {"", "Concerts", "Music", "music", "晨间"},
         {1, 2, 2, 2, 1}},
        {"folder search keeps the whole folder, any ASCII case", "MUSIC", {"Music", "music"}, {2, 2}},
        {"name search keeps only the matching items", "intro", {"Music"}, {1}},
        {"name or folder", "con", {"Concerts"}, {2}},
        {"non-Latin text matches itself only", "晨", {"晨间"}, {1}},
        {"nothing matches", "zzz", {}, {}},
    };
    for (const Case& c : cases) {
        const auto got = group_collections(all, c.query);
        std::vector<std::string> names;
        std::vector<std::size_t> sizes;
        for (const auto& s : got) {
            names.push_back(s.name);
            sizes.push_back(s.tracks.size());
            // The four counts must add up to the tracks kept after the search, so an item of an
            // unfamiliar type still has to be counted somewhere.
            EXPECT_EQ(s.audio_count + s.video_count + s.image_count + s.other_count, s.tracks.size())
                << c.name;
        }
        EXPECT_EQ(names, c.names) << c.name;
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
    // Kept in a variable because the references below point into it; elements of a temporary would
    // be gone by then.
    const auto groups = group_collections(all, "");
    const PlaylistSummary& concerts = groups[1];
    EXPECT_EQ(concerts.audio_count, 1u);
    EXPECT_EQ(concerts.other_count, 1u);  // "doc" counts as other
    const PlaylistSummary& lower = groups[3];
    ASSERT_EQ(lower.tracks.size(), 2u);
    EXPECT_EQ(lower.tracks[0].id, "1");  // scan order inside a collection
    EXPECT_EQ(lower.tracks[1].id, "4");
    EXPECT_TRUE(group_collections({}, "").empty());
}

TEST(CollectionsGrouping, CountText) {
    EXPECT_EQ(collection_count_text(false, 1), "1 item");
    EXPECT_EQ(collection_count_text(false, 2), "2 items");
    // The first argument selects Chinese, where the unit stays the same for 1 and 2; English drops
    // the "s" for exactly 1.
    EXPECT_EQ(collection_count_text(true, 1), "1 项");
    EXPECT_EQ(collection_count_text(true, 2), "2 项");
}

TEST(PhotoPaging, Table) {
    struct Case {
        std::size_t total, limit, shown, remaining;
    };
    // Shown is the smaller of total and limit, and remaining is what is left: 300 photos at a
    // limit of 240 give 240 and 60. At 120 of 120 nothing remains, while one more photo leaves 1.
    const Case cases[] = {
        {1, 120, 1, 0},       {120, 120, 120, 0},  {121, 120, 120, 1}, {121, 240, 121, 0},
        {300, 120, 120, 180}, {300, 240, 240, 60}, {300, 360, 300, 0}, {5, 360, 5, 0},
    };
    for (const Case& c : cases) {
        const PhotoPage page = photo_page(c.total, c.limit);
        EXPECT_EQ(page.shown, c.shown) << c.total << "/" << c.limit;
        EXPECT_EQ(page.remaining, c.remaining) << c.total << "/" << c.limit;
    }
    EXPECT_EQ(load_more_text(false, 180), "Load more photos (180 remaining)");
    EXPECT_EQ(load_more_text(true, 1), "加载更多照片 (还有 1 张)");
}

TEST(LightboxStep, WrapsBothWays) {
    struct Case {
        std::optional<std::size_t> index;
        std::size_t n;
        int step;
        std::optional<std::size_t> want;
    };
    // Stepping back from 0 of 5 gives 4, which a plain subtraction on an unsigned index would
    // miss. A single item steps onto itself. With no index, or with no items to wrap around, the
    // result is empty.
    const Case cases[] = {
        {0, 5, -1, 4},
        {4, 5, +1, 0},
        {2, 5, +1, 3},
        {2, 5, -1, 1},
        {0, 1, -1, 0},
        {0, 1, +1, 0},
        {std::nullopt, 5, +1, std::nullopt},
        {0, 0, +1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lightbox_step(c.index, c.n, c.step), c.want)
            << (c.index ? std::to_string(*c.index) : "none") << " of " << c.n << " step " << c.step;
    // The index counts from 0 but the title from 1, so index 2 is shown as 3.
    EXPECT_EQ(lightbox_title("beach.jpg", 2, 300), "beach.jpg (3/300)");
}

}  // namespace
}  // namespace larkhome::ui::views
