// The library list and collection detail on a real LarkhomeApp: only the rows in view exist,
// each row's buttons send the right engine commands or launcher calls, the collection header.
#include "ui/kit/box.h"
#include "ui/kit/text_line.h"
#include "ui/kit/virtual_list.h"
#include "ui/views/library_header.h"
#include "ui/views/library_list_view.h"
#include "views_test_app.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

namespace larkhome::ui::views {
namespace {

using testing::resource;
using testing::ViewsTestApp;

// Drives the library list and the collection header on an app built by the test base, from a
// library set in the test to the calls recorded on the engine and host. Widgets are found by
// object name, such as "act-" or "res-" followed by an item's id. State changes reach the widgets
// only when the fixture's sync passes them a new frame, so a test changes state, syncs, and then
// looks or presses. This lookup returns null when no such widget exists, which for a row can
// simply mean that it is out of view.
QWidget* find(QWidget& root, const std::string& id) {
    return root.findChild<QWidget*>(QString::fromStdString(id));
}

// Sends only the press, without a release, so the handlers under test must act on the press
// itself. The assertion returns from this helper alone; the calling test carries on.
void press(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mousePress(w, Qt::LeftButton, {}, w->rect().center());
}

std::vector<std::string> ids(const std::vector<ResourceItem>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// The base is constructed first, so app is ready for the member initialisers. The view is declared
// before the header and list because it is their Qt parent, and it deletes them; the raw pointers
// own nothing.
struct LibraryFixture : ViewsTestApp {
    int list_to_top = 0;
    QWidget view;
    LibraryHeader* header = new LibraryHeader(
        app, [this] { ++list_to_top; }, &view);
    LibraryListView* list = new LibraryListView(app, &view);
    explicit LibraryFixture(const char* lang = "en") : ViewsTestApp(lang) {
        auto* layout = new QVBoxLayout(&view);
        layout->addWidget(header);
        layout->addWidget(list, 1);
        view.resize(1000, 640);
    }
    void sync() {
        const app::Frame f = frame();
        const ViewContext ctx{*app, f};
        // The header needs both the Playlists tab and a chosen collection. Without them it is
        // hidden and not synced, whereas the list is synced in either case.
        const bool header_shown = app->nav_tab() == app::NavTab::Playlists && app->selected_collection();
        header->setVisible(header_shown);
        if (header_shown) header->sync(ctx);
        list->sync(ctx);
    }
    void open() {
        // The widgets get their contents before the window appears, so a test must set up the
        // library and playback state before calling open.
        sync();
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

TEST(LibraryView, TenThousandItemsCreateOnlyTheVisibleRows) {
    LibraryFixture f;
    std::vector<ResourceItem> items;
    items.reserve(10000);
    for (int i = 0; i < 10000; ++i)
        items.push_back(resource(i, "track " + std::to_string(i) + ".mp3", "Music", "audio"));
    f.set_library(std::move(items));
    f.show(app::NavTab::All);
    f.open();
    const std::size_t rows = f.view.findChildren<LibraryRow*>().size();
    EXPECT_EQ(rows, f.list->list()->created_rows());
    // 640 / 74 is 8 in whole numbers, plus 2 for rows cut off at the edges: at most 10 widgets for
    // 10000 items.
    EXPECT_LE(rows, std::size_t(640 / 74 + 2));
    EXPECT_NE(find(f.view, "res-" + resource(0, "", "", "").id), nullptr);
    EXPECT_EQ(find(f.view, "res-" + resource(200, "", "", "").id), nullptr);

    // A new frame with the same list changes nothing; scrolling rebinds the same widgets.
    f.sync();
    // At 74 pixels a row, row 9000 starts at 666000. The widget count must stay the same while the
    // names move on to the new rows.
    f.list->list()->set_offset(74 * 9000);
    EXPECT_EQ(f.view.findChildren<LibraryRow*>().size(), rows);
    EXPECT_NE(find(f.view, "res-" + resource(9000, "", "", "").id), nullptr);
}

TEST(LibraryView, RowPressesSendTheRightCommands) {
    LibraryFixture f;
    const std::string video = f.touch("clip.mp4");
    const std::string doc = f.touch("notes.txt");
    const std::string photo = f.touch("beach.jpg");
    f.set_library({
        resource(0, "a.mp3", "Mix", "audio"),
        resource(1, "clip.mp4", "Mix", "video", video),
        resource(2, "beach.jpg", "Mix", "image", photo),
        resource(3, "b.mp3", "Mix", "audio"),
        resource(4, "notes.txt", "Mix", "file", doc),
        resource(5, "odd.xyz", "Mix", "other", doc),
        resource(6, "dune.jpg", "Mix", "image", photo),
    });
    f.show(app::NavTab::All);
    f.open();
    const auto id = [](int n) { return resource(n, "", "", "").id; };

    // Audio: the view's audio items only, in its order, from that row.
    press(find(f.view, "act-" + id(3)));
    // Two audio items, starting at index 1: b.mp3 is the fourth row but the second audio item.
    EXPECT_EQ(f.take_engine_calls(), (std::vector<std::string>{"play_queue 2 1"}));
    EXPECT_EQ(ids(f.queued()), (std::vector<std::string>{id(0), id(3)}));

    // Image: the lightbox on the view's images, at that image.
    const int redraws = f.host.redraws;
    press(find(f.view, "act-" + id(6)));
    EXPECT_EQ(ids(f.app->lightbox_items()), (std::vector<std::string>{id(2), id(6)}));
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(1));
    EXPECT_GT(f.host.redraws, redraws);

    // Video, file and any other type: the default application, through the launcher.
    press(find(f.view, "act-" + id(1)));
    press(find(f.view, "act-" + id(4)));
    press(find(f.view, "act-" + id(5)));
    // The document appears twice because rows 4 and 5 share its path. The order is that of the
    // presses.
    EXPECT_EQ(f.host.opened, (std::vector<std::filesystem::path>{video, doc, doc}));
    ASSERT_TRUE(f.app->toast());
    EXPECT_EQ(f.app->toast()->message, "Opening with default app: odd.xyz");

    // Reveal hands the path to the file manager.
    press(find(f.view, "reveal-" + id(1)));
    EXPECT_EQ(f.host.revealed, (std::vector<std::filesystem::path>{video}));
    // Since the audio press was taken, no lightbox, launcher or reveal press has sent the engine
    // anything.
    EXPECT_TRUE(f.take_engine_calls().empty());
}

TEST(LibraryView, TheCurrentTrackIsMarkedAndPressingItStartsAgain) {
    LibraryFixture f;
    f.set_library({resource(0, "a.mp3", "Mix", "audio"), resource(1, "b.mp3", "Mix", "audio")});
    f.show(app::NavTab::Audio);
    // The queue is filled from the app's own audio list, so its ids match the rows; this must
    // follow the switch to the Audio tab and come before open, whose sync draws the marks.
    f.playback_state().queue = f.app->audio_cache()->to_vector();
    f.playback_state().current_index = 1;
    f.playback_state().is_playing = true;
    f.open();
    const std::string current = resource(1, "", "", "").id;
    // The cast is unchecked and relies on rows being boxes. A null stays null through it, so the
    // assertion below still catches a missing row.
    auto* card = static_cast<kit::Box*>(find(f.view, "res-" + current));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->style().top.color, 0x2563EBu);
    auto* other = static_cast<kit::Box*>(find(f.view, "res-" + resource(0, "", "", "").id));
    EXPECT_EQ(other->style().top.color, 0xE2E8F0u);
    auto labels = find(f.view, "act-" + current)->findChildren<kit::TextLine*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "Playing");

    // Paused: still marked, but the button says Play again.
    f.playback_state().is_playing = false;
    f.sync();
    // The label pointer dates from before the sync, so the sync has to update the row's existing
    // widgets.
    EXPECT_EQ(labels[0]->text(), "Play");
    EXPECT_EQ(card->style().top.color, 0x2563EBu);

    press(find(f.view, "act-" + current));
    // Pressing the paused track sends a whole new queue starting at it, not a resume command.
    EXPECT_EQ(f.take_engine_calls(), (std::vector<std::string>{"play_queue 2 1"}));
}

TEST(LibraryView, CollectionHeader) {
    LibraryFixture f("zh");
    f.set_library({resource(0, "a.mp3", "Mix", "audio"), resource(1, "v.mp4", "Mix", "video"),
                   resource(2, "b.mp3", "Mix", "audio"), resource(3, "c.mp3", "Other", "audio"),
                   resource(4, "clip.mp4", "Videos", "video")});
    f.open();
    EXPECT_FALSE(f.header->isVisible());  // All: no header

    f.show(app::NavTab::Playlists, "Mix");
    f.sync();
    EXPECT_TRUE(f.header->isVisible());
    press(find(f.view, "btn-play-playlist-all"));
    // Mix holds three items, but only its two audio ones are queued, from the first.
    EXPECT_EQ(f.take_engine_calls(), (std::vector<std::string>{"play_queue 2 0"}));
    EXPECT_EQ(ids(f.queued()),
              (std::vector<std::string>{resource(0, "", "", "").id, resource(2, "", "", "").id}));
    ASSERT_TRUE(f.app->toast());
    EXPECT_EQ(f.app->toast()->message, "开始顺序播放该歌单全部音频");

    // A collection without audio has no play-all button.
    f.show(app::NavTab::Playlists, "Videos");
    f.sync();
    // The button still exists and can be found; isVisibleTo tells whether it is hidden itself,
    // apart from whether the window is on screen.
    EXPECT_FALSE(find(f.view, "btn-play-playlist-all")->isVisibleTo(&f.view));

    press(find(f.view, "btn-back-playlists"));
    // Going back drops the collection but stays on the Playlists tab, marks the list as changed
    // and calls the header's callback once.
    EXPECT_FALSE(f.app->selected_collection());
    EXPECT_TRUE(f.app->list_dirty());
    EXPECT_EQ(f.app->nav_tab(), app::NavTab::Playlists);
    EXPECT_EQ(f.list_to_top, 1);
}

}  // namespace
}  // namespace larkhome::ui::views
