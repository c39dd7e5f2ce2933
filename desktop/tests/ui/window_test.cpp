// The window frame on the offscreen platform: presses on nav, sort and language controls,
// key routing with the search field focused, typing and input-method events in the field,
// layer stacking, the toast, and the geometry at the minimum size.
#include "app/app_fakes.h"
#include "ui/frame/main_content.h"
#include "ui/frame/sidebar.h"
#include "ui/frame/top_bar.h"
#include "ui/icons.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/text_line.h"
#include "ui/main_window.h"
#include "ui/qt_host.h"
#include "ui/text_input_widget.h"
#include "ui/theme.h"
#include "ui/toast_view.h"
#include "window_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QScreen>
#include <QGlyphRun>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace larkhome::ui {
namespace {

using app::NavTab;
using app::SortMode;
using app::test::item;

// Every test starts from the same state: a library of two scanned items and a shown window shrunk
// to its minimum size. The tests then change the controller or send input, run a frame, and read
// the widgets back by id.
struct WindowTest : testing::WindowFixture {
    void SetUp() override {
        WindowFixture::SetUp();
        // Has to be set before open(), because fx.make() returns an app whose start-up jobs are
        // already finished. These two items are the 2 in the count texts checked below.
        fx.scan_result = {item("song.mp3", "Music", "audio", 10), item("photo.png", "Pics", "image", 20)};
        open();
        // open() shows the window at its larger opening size, so a second frame is needed to lay
        // everything out again before a test reads geometry or presses anything.
        window->resize(kMinWindowWidth, kMinWindowHeight);
        render();
    }
    // Sends the press without a release, so a control driven through here has to act on the press
    // itself. The frame afterwards brings the widgets in line with the controller, so callers can
    // check both.
    void press(const char* id) {
        QTest::mousePress(find(id), Qt::LeftButton);
        render();
    }
    // Joins the text lines below `w` with a bar, so a nav button labelled "All Media" with count
    // "2" reads "All Media|2". Visibility is judged relative to `w`, which leaves out lines hidden
    // inside it but still works when `w` itself is not on screen.
    QString text_of(QWidget* w) {
        QStringList parts;
        for (auto* line : w->findChildren<kit::TextLine*>())
            if (line->isVisibleTo(w)) parts << line->text();
        return parts.join(QLatin1Char('|'));
    }
    TextInputWidget* search() { return window->top_bar()->search_field(); }
};

TEST_F(WindowTest, EveryNavButtonSwitchesSectionResetsScrollAndPhotoLimit) {
    for (NavTab tab : app::kNavTabs) {
        const QByteArray id = QByteArray("nav-") + app::nav_tab_name(tab);
        // Raises the photo limit first, so that finding it back at one page proves the press reset
        // it.
        for (int page = 0; page < 3; ++page) app->show_more_photos();
        app->rebuild_lists_if_dirty();
        // Read after any pending rebuild, so the difference of exactly one below covers only the
        // press and its frame.
        const int list_scrolls = fx.host.scrolls_to_top;
        window->content()->main_scroll()->scroll_to(500);
        press(id.constData());
        EXPECT_EQ(app->nav_tab(), tab) << id.constData();
        EXPECT_EQ(app->photo_limit(), app::kPhotoPageSize);
        EXPECT_EQ(fx.host.scrolls_to_top, list_scrolls + 1);
        EXPECT_EQ(window->content()->main_scroll()->offset(), 0);
        EXPECT_EQ(QApplication::focusWidget(), window->root()) << "a press never takes the focus";
    }
}

// Opening a collection is controller state that outlives the press on Playlists, and that state is
// what puts the list pane and the collection header on screen. Going to Audio has to clear it.
TEST_F(WindowTest, PlaylistsKeepsAnOpenCollectionOtherSectionsCloseIt) {
    app->browse_collection("Music");
    press("nav-Playlists");
    EXPECT_EQ(app->selected_collection(), std::optional<std::string>("Music"));
    EXPECT_TRUE(find("main-resource-list-pane")->isVisible());
    EXPECT_TRUE(find("collection-header")->isVisible());
    press("nav-Audio");
    EXPECT_FALSE(app->selected_collection());
}

TEST_F(WindowTest, SortPillsSetTheOrderMarkTheListStaleAndScrollItToTheTop) {
    // SizeDesc comes twice in a row, so the third round presses a pill that is already active.
    for (SortMode mode : {SortMode::Name, SortMode::SizeDesc, SortMode::SizeDesc, SortMode::Recent}) {
        const QByteArray id = QByteArray("sort-") + app::sort_mode_name(mode);
        // Clears the stale mark left by the round before; otherwise the check after the press
        // could pass without the press doing anything.
        app->rebuild_lists_if_dirty();
        const int scrolls = fx.host.scrolls_to_top;
        // Does not go through press(), because that also runs a frame, and the stale mark has to
        // be read before one.
        QTest::mousePress(find(id.constData()), Qt::LeftButton);
        EXPECT_EQ(app->sort_mode(), mode);
        EXPECT_TRUE(app->list_dirty()) << "also when the pill was already active";
        EXPECT_EQ(fx.host.scrolls_to_top, scrolls + 1);
        render();
    }
}

// Goes to Chinese and back, so the labels have to be refreshed on each switch and not just filled
// in once when the window is built.
TEST_F(WindowTest, LanguagePillsSwitchEveryText) {
    EXPECT_EQ(text_of(find("nav-All")), QStringLiteral("All Media|2"));
    press("top-lang-zh");
    EXPECT_EQ(app->app_config().language, "zh");
    EXPECT_EQ(text_of(find("nav-All")), QStringLiteral("全部资源|2"));
    EXPECT_EQ(text_of(find("btn-rescan")), QStringLiteral("刷新扫描"));
    EXPECT_EQ(text_of(find("topbar-count")), QStringLiteral("2 项"));
    press("top-lang-en");
    EXPECT_EQ(app->app_config().language, "en");
    EXPECT_EQ(text_of(find("topbar-count")), QStringLiteral("2 items"));
}

TEST_F(WindowTest, EscapeReachesTheControllerWhileTheSearchFieldHasFocus) {
    app->open_sign_in();
    render();
    EXPECT_TRUE(find("auth-modal-backdrop")->isVisible());
    // QTest hands the click straight to the given widget, so the dialog's backdrop lying over the
    // field does not catch it.
    QTest::mouseClick(search(), Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), search());
    // Sent to the native window rather than to a widget, so the key takes Qt's normal route
    // through the focused field, as a real key press would.
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    // The controller closes the dialog at once, while the widget is only checked after the next
    // frame has carried the change over.
    EXPECT_FALSE(app->auth_modal_open());
    render();
    EXPECT_FALSE(find("auth-modal-backdrop")->isVisible());
}

TEST_F(WindowTest, SpaceInTheSearchFieldIsTextNotPlay) {
    QTest::mouseClick(search(), Qt::LeftButton);
    // Each character goes through the window's key routing, so the space has its chance to be
    // taken as the play shortcut before it reaches the field.
    for (char c : std::string("a b")) QTest::keyClick(window->windowHandle(), c);
    EXPECT_EQ(app->search_input().content, "a b");
    EXPECT_EQ(app->search_query(), "a b");
    EXPECT_TRUE(fx.audio->calls.empty());
    // With the root focused the same key is the play toggle.
    window->root()->setFocus();
    QTest::keyClick(window->windowHandle(), Qt::Key_Space);
    // Must stop the test when nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(fx.audio->calls.empty());
    // rfind with position 0 is a prefix test: only the start of the recorded call matters, and
    // whatever follows the name is left open.
    EXPECT_EQ(fx.audio->calls.back().rfind("play_queue", 0), 0u);
}

TEST_F(WindowTest, PressablesLeaveTheFocusInTheSearchFieldTheBackgroundTakesItBack) {
    QTest::mouseClick(search(), Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), search());
    press("sort-Name");
    press("nav-All");
    EXPECT_EQ(QApplication::focusWidget(), search());
    // The press is delivered to the pane itself, not to a child at that point, so it stands for a
    // press on bare background.
    QTest::mousePress(find("main-resource-list-pane"), Qt::LeftButton, {}, QPoint(300, 300));
    EXPECT_EQ(QApplication::focusWidget(), window->root());
}

TEST_F(WindowTest, InputMethodPreeditCommitAndCancelInTheSearchField) {
    QTest::mouseClick(search(), Qt::LeftButton);
    // Qt sends input-method events to the focus object, so the field has to be that object and not
    // merely the focused widget.
    ASSERT_EQ(QGuiApplication::focusObject(), search());
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(search(), &query);
    EXPECT_TRUE(query.value(Qt::ImEnabled).toBool());
    // Takes temporaries and named events alike; sendEvent needs an address, and the named
    // parameter provides one.
    auto send = [](auto&& event) { QCoreApplication::sendEvent(QGuiApplication::focusObject(), &event); };
    using Attr = QInputMethodEvent::Attribute;
    app::TextInputModel& m = app->text_field(app::TextField::Search);

    QTest::keyClicks(search(), "ab");
    // The attribute puts the caret after the fifth preedit character; its non-zero length keeps
    // the caret visible.
    send(QInputMethodEvent(QStringLiteral("zhong"), {Attr(QInputMethodEvent::Cursor, 5, 1)}));
    EXPECT_EQ(m.content, "abzhong");
    // The model counts UTF-8 bytes: "ab" fills 0 to 2 and the five letters of the composition 2 to
    // 7.
    EXPECT_EQ(m.marked_range, (app::ByteRange{2, 7}));
    // The preedit is in the model's content but is not reported to the input method as surrounding
    // text, so the text stays "ab" and the cursor stays at 2.
    EXPECT_EQ(search()->inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("ab"));
    EXPECT_EQ(search()->inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);

    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("中文"));
    send(commit);
    EXPECT_EQ(m.content, "ab中文");
    EXPECT_FALSE(m.marked_range);
    // Qt counts UTF-16 units, not bytes. The two Chinese characters add one unit each, which gives
    // 2 + 2 = 4, although the model's content is now 2 + 6 = 8 bytes long.
    EXPECT_EQ(search()->inputMethodQuery(Qt::ImCursorPosition).toInt(), 4);

    send(QInputMethodEvent(QStringLiteral("x"), {}));
    // An event with neither preedit nor commit text ends the composition, so the "x" has to go and
    // the text committed earlier has to stay.
    send(QInputMethodEvent());  // cancelled composition
    EXPECT_EQ(m.content, "ab中文");
    EXPECT_FALSE(m.marked_range);

    QInputMethodEvent erase;  // the input method deletes the character before the caret
    // Start -1 and length 1 are UTF-16 units relative to the caret. The character removed takes
    // three bytes, so the field has to convert the range before editing: 8 bytes become 5.
    erase.setCommitString(QString(), -1, 1);
    send(erase);
    EXPECT_EQ(m.content, "ab中");
    EXPECT_EQ(app->search_query(), "ab中");
}

TEST_F(WindowTest, ControlKeysInTheSearchFieldUseTheSystemClipboard) {
    QTest::mouseClick(search(), Qt::LeftButton);
    QGuiApplication::clipboard()->setText(QStringLiteral("line one\nline two"));
    QTest::keyClick(window->windowHandle(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(app->search_input().content, "line one\nline two");  // pasted unchanged
    QTest::keyClick(window->windowHandle(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window->windowHandle(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("line one\nline two"));
    // Copying must leave the selection made by Ctrl+A in place, or this key would add to the text
    // instead of replacing it.
    QTest::keyClick(window->windowHandle(), 'z');
    EXPECT_EQ(app->search_input().content, "z");  // typing replaced the whole selection
    QTest::keyClick(window->windowHandle(), Qt::Key_Backspace);
    EXPECT_EQ(app->search_input().content, "");
    EXPECT_TRUE(fx.audio->calls.empty());
}

TEST_F(WindowTest, MaskedFieldNeverHandsItsTextToTheInputMethod) {
    app::TextInputModel secret("", "", true);
    TextInputWidget field(secret, qt_host.clipboard());
    secret.replace_text_in_range(std::nullopt, "pass");
    EXPECT_NE(field.inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("pass"));
    // The hints are a set of flags, so only this bit is tested and others may be set beside it.
    EXPECT_TRUE(field.inputMethodQuery(Qt::ImHints).toInt() & Qt::ImhHiddenText);
    EXPECT_TRUE(field.inputMethodQuery(Qt::ImCurrentSelection).toString().isEmpty());
}

TEST_F(WindowTest, LayersStackInTheirFixedOrderWithTheToastOnTop) {
    app->open_sign_in();
    // This frame puts the dialog on screen before the player opens, so stacking by order of
    // opening would fail the checks below.
    render();
    app->open_now_playing();  // opened after the dialog, still drawn below it
    app->show_toast("<b>saved</b> & done");
    render();
    // Qt paints sibling widgets in the order of this list, so a later index means nearer the top.
    const QObjectList order = window->root()->children();
    auto index = [&](const char* id) { return order.indexOf(find(id)); };
    EXPECT_LT(index("now-playing-overlay"), index("auth-modal-backdrop"));
    EXPECT_LT(index("auth-modal-backdrop"), index("toast"));
    EXPECT_EQ(order.last(), find("toast"));
    // The markup has to arrive as plain characters, neither interpreted nor escaped.
    EXPECT_EQ(window->toast()->message(), QStringLiteral("<b>saved</b> & done"));
    EXPECT_EQ(find("now-playing-overlay")->geometry(), window->root()->rect());

    app::LarkhomeAppTestAccess::toast(*app).reset();
    app->close_now_playing();
    app->close_sign_in();
    render();
    for (const char* id : {"now-playing-overlay", "photo-lightbox-overlay", "auth-modal-backdrop",
                           "delete-account-overlay", "toast", "lyrics-drawer"})
        EXPECT_FALSE(find(id)->isVisible()) << id;
}

TEST_F(WindowTest, SearchBoxKeepsItsFullWidthWhenThereIsRoom) {
    window->resize(1220, 780);
    render();
    // 195, or wider when its whole hint (with the caret before it) needs more.
    auto* field = window->top_bar()->search_field();
    // The field sits in a parent that is 14 + 6 wider than it. A hint 180 wide gives 200, which
    // wins over 195; a hint 170 wide gives 190, so 195 stands.
    EXPECT_EQ(field->parentWidget()->width(),
              std::max(TopBar::kSearchWidth, 14 + 6 + field->width_for_placeholder()));
}

TEST_F(WindowTest, GeometryAtTheMinimumSizeNothingOverflows) {
    // Qt limits the request to the window's minimum size, so asking for 100 by 100 ends at 960 by
    // 640.
    window->resize(100, 100);
    EXPECT_EQ(window->size(), QSize(kMinWindowWidth, kMinWindowHeight));
    app->show_toast("Added shared folder: /home/someone/Music");
    render();
    // Label widths differ between the languages, so the whole layout is checked again for each
    // one.
    for (const char* lang : {"top-lang-en", "top-lang-zh"}) {
        press(lang);
        const QRect win = window->rect();
        auto rect_of = [&](const char* id) {
            QWidget* w = find(id);
            return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size());
        };
        EXPECT_EQ(rect_of("sidebar"), QRect(0, 0, Sidebar::kWidth, kMinWindowHeight - 80));
        EXPECT_EQ(rect_of("top-bar"),
                  QRect(Sidebar::kWidth, 0, kMinWindowWidth - Sidebar::kWidth, TopBar::kHeight));
        const QRect toast = rect_of("toast");
        EXPECT_EQ(toast.top(), 72);
        // QRect::right() is the last pixel inside the rectangle. Both sides use it, so the
        // difference is the exact gap: 959 - 935 = 24 in a window 960 wide.
        EXPECT_EQ(win.right() - toast.right(), 24);
        const QRect bar = rect_of("top-bar");
        // The count pill gives way to the title when the bar is short of room.
        std::vector<const char*> in_order = {"topbar-title", "topbar-count",  "search-input",
                                             "sort-Recent",  "sort-SizeDesc", "btn-add-folder",
                                             "btn-rescan",   "top-lang-en",   "top-lang-zh"};
        // Hidden items are dropped so that each remaining one is compared with its visible
        // neighbour. Without the count pill, the title is measured against the search field.
        std::erase_if(in_order, [&](const char* id) { return !find(id)->isVisible(); });
        for (std::size_t i = 0; i < in_order.size(); ++i) {
            const QRect r = rect_of(in_order[i]);
            EXPECT_TRUE(bar.contains(r)) << lang << " " << in_order[i];
            // Being inside the bar is not enough: an item squeezed below its minimum hint would
            // have its content cut off.
            EXPECT_GE(r.width(), find(in_order[i])->minimumSizeHint().width()) << lang << " " << in_order[i];
            if (i > 0) {
                EXPECT_LE(rect_of(in_order[i - 1]).right(), r.left()) << lang << " overlap " << in_order[i];
            }
        }
        EXPECT_LE(rect_of("top-lang-zh").right(), bar.right() - 18) << "the bar's right padding stays";
        EXPECT_GE(rect_of("search-input").width(), TopBar::kMinSearchWidth - 20);
        const QRect side = rect_of("sidebar");
        for (NavTab tab : app::kNavTabs) {
            const QByteArray id = QByteArray("nav-") + app::nav_tab_name(tab);
            EXPECT_TRUE(side.contains(rect_of(id.constData()))) << lang << " " << id.constData();
        }
        EXPECT_TRUE(side.contains(rect_of("sidebar-account-btn")));
    }
}

TEST_F(WindowTest, EmptyStateTakesTheChosenContainerAndItsButtonOpensThePicker) {
    // Edits the model directly, without focus or key events; the next frame has to find that no
    // item matches.
    app->text_field(app::TextField::Search).replace_text_in_range(std::nullopt, "nothing matches");
    render();
    // The same pointer is used until the end of the test, so the one widget has to move between
    // the containers and must not be recreated on a section change.
    QWidget* empty = find("empty-state");
    EXPECT_TRUE(empty->isVisible());
    EXPECT_TRUE(find("main-resource-list-pane")->isAncestorOf(empty));
    press("empty-add-folder");
    // The fake host records the prompt instead of opening a dialog, so any text here means the
    // picker was asked for.
    EXPECT_FALSE(fx.host.picker_prompt.empty());

    press("nav-Images");
    EXPECT_TRUE(find("main-scroll-area")->isAncestorOf(empty));
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(find("main-resource-list-pane")->isVisible());
    press("nav-Folders");  // never the empty state
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(find("folders-view")->isVisible());
}

TEST_F(WindowTest, ChineseTextHasGlyphsNotBoxes) {
    // Qt may take glyphs from fallback fonts, which splits the text into several runs. All of them
    // are checked, and the failure message names the font of the run.
    QTextLayout layout(QString::fromUtf8("全部资源 家庭私有云桌面端 Library"), theme::font(14));
    layout.beginLayout();
    // No width is set on the line, so endLayout() puts the whole string on it and no character
    // escapes the check.
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 glyph : run.glyphIndexes())
            EXPECT_NE(glyph, 0u) << "a .notdef box in " << run.rawFont().familyName().toStdString();
}

TEST_F(WindowTest, OpensAt1220By780CentredWithItsTitleAndMinimumSize) {
    // SetUp shrank the window, so this call has to restore the opening size as well as the
    // position.
    window->place_centred();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillnest"));
    EXPECT_EQ(window->size(), QSize(1220, 780));
    EXPECT_EQ(window->minimumSize(), QSize(960, 640));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // On a free area of 1920 by 1080 starting at the origin, this gives (350, 150).
    EXPECT_EQ(window->pos(),
              QPoint(area.x() + (area.width() - 1220) / 2, area.y() + (area.height() - 780) / 2));
}

TEST_F(WindowTest, FolderPickerIsQtsOwnDialogWithThePromptOnItsConfirmButton) {
    int answers = 0;
    // Starts out holding a path, so finding it empty at the end proves that the callback delivered
    // an empty answer.
    std::optional<std::filesystem::path> chosen = std::filesystem::path("unset");
    // Uses the real host, not the fake one. The call has to return while the dialog is still open,
    // because the test goes on to inspect and close it. The callback refers to local variables, so
    // it must run before the test ends.
    qt_host.pick_folder("Choose a folder to share", [&](std::optional<std::filesystem::path> p) {
        ++answers;
        chosen = std::move(p);
    });
    QFileDialog* dialog = nullptr;
    // pick_folder() does not hand the dialog back, so it is looked up among the visible top-level
    // windows.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Choose a folder to share"));
    dialog->reject();
    // Rejecting has to answer before it returns, and exactly once.
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(chosen);
}

// choose_content() depends only on its two arguments, so this test needs no window.
TEST(ContentChoice, SectionsPickTheirContainer) {
    // The first two fields are the input, the rest the expected result. Playlists appears twice
    // because it alone changes here with an open collection: with one it shows the list pane and
    // header, without one neither.
    struct Case {
        NavTab tab;
        bool collection, list_pane, header, empty_allowed;
    } cases[] = {
        {NavTab::All, false, true, false, true},      {NavTab::Audio, false, true, false, true},
        {NavTab::Video, false, true, false, true},    {NavTab::Files, false, true, false, true},
        {NavTab::Playlists, true, true, true, true},  {NavTab::Playlists, false, false, false, true},
        {NavTab::Images, false, false, false, true},  {NavTab::Folders, false, false, false, false},
        {NavTab::Status, false, false, false, false},
    };
    for (const Case& c : cases) {
        const ContentChoice choice = choose_content(c.tab, c.collection);
        EXPECT_EQ(choice.list_pane, c.list_pane) << app::nav_tab_name(c.tab);
        EXPECT_EQ(choice.collection_header, c.header) << app::nav_tab_name(c.tab);
        EXPECT_EQ(choice.uses_emptiness, c.empty_allowed) << app::nav_tab_name(c.tab);
    }
}

TEST(TopBarTexts, TitlesAndCounts) {
    EXPECT_EQ(count_text(1, false), QStringLiteral("1 item"));
    // Only a count of exactly 1 takes the singular, so zero reads "0 items"; the Chinese form has
    // no plural.
    EXPECT_EQ(count_text(0, false), QStringLiteral("0 items"));
    EXPECT_EQ(count_text(1, true), QStringLiteral("1 项"));
    EXPECT_EQ(section_title(NavTab::Playlists, std::string("Night"), false),
              QStringLiteral("Collection · Night"));
    EXPECT_EQ(section_title(NavTab::Playlists, std::nullopt, true), QStringLiteral("歌单与专辑"));
    EXPECT_EQ(status_dot_color("reconnecting"), theme::color::kWarn);
    // A status the function does not know falls back to the muted colour.
    EXPECT_EQ(status_dot_color("whatever"), theme::color::kMuted);
}

}  // namespace
}  // namespace larkhome::ui
