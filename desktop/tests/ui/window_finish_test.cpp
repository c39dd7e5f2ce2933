// The window's finish where users meet it: the smallest size (960 x 640), the drawer open at that
// size, awkward names (very long, with line breaks, a decoder's two-line message) and awkward
// pictures (a 1-bit palette PNG). Checked on what is drawn (pixels) or laid out (geometry).
#include "app/app_fakes.h"
#include "image_test_files.h"
#include "ui/frame/top_bar.h"
#include "ui/kit/chip.h"
#include "ui/kit/icon.h"
#include "ui/icons.h"
#include "ui/kit/image_decode.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/text_line.h"
#include "ui/kit/virtual_list.h"
#include "ui/main_window.h"
#include "ui/now_playing/stage_layout.h"
#include "ui/qt_host.h"
#include "ui/text_input_widget.h"
#include "ui/theme.h"
#include "ui/views/library_row.h"
#include "ui/views/settings_kit.h"
#include "window_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace larkhome::ui {
namespace {

using app::NavTab;
using app::test::item;

// Pixels of `image` for which `test` holds.
int count_pixels(const QImage& image, const std::function<bool(QColor)>& test) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}
// Text in the accent 0x2563EB (or its blend with white at the glyph edges).
bool accent_ink(QColor c) { return c.blue() > 200 && c.blue() - c.red() > 60; }
// Text in 0x0F172A (or its blend with white): a grey, never blue-tinted.
bool dark_ink(QColor c) { return c.red() < 200 && c.blue() - c.red() < 40; }

struct FinishTest : testing::WindowFixture {
    // At the smallest size, in `language`.
    void open(const char* language, AppConfig config = {}) {
        config.language = language;
        WindowFixture::open(std::move(config));
        window->resize(kMinWindowWidth, kMinWindowHeight);
        render();
    }
    void press(const QString& id) {
        QWidget* w = find(id);
        ASSERT_TRUE(w && w->isVisible()) << id.toStdString();
        QTest::mousePress(w, Qt::LeftButton);
        fx.host.run_jobs();
        render();
    }
    // Plays `queue` from `index` as far as the views can tell.
    void playing(std::vector<ResourceItem> queue, std::size_t index) {
        auto& snap = fx.audio->snap;
        snap.queue = std::move(queue);
        snap.current_index = index;
        snap.is_playing = true;
        ++snap.revision;
        render();
    }
};

// ---- top bar at the smallest size -------------------------------------------------------

TEST_F(FinishTest, SectionTitleWinsOverTheSearchBoxAndThePillInEverySection) {
    fx.scan_result = {item("song.mp3", "Music", "audio", 10)};
    open("en");
    // Made small after being large, as a person does it.
    window->resize(kWindowWidth, kWindowHeight);
    render();
    window->resize(kMinWindowWidth, kMinWindowHeight);
    render();
    for (const char* lang : {"top-lang-en", "top-lang-zh"}) {
        press(QString::fromLatin1(lang));
        for (NavTab tab : app::kNavTabs) {
            press(QStringLiteral("nav-") + QLatin1String(app::nav_tab_name(tab)));
            const std::string where = std::string(lang) + " " + app::nav_tab_name(tab);
            auto* title = find<kit::TextLine>(QStringLiteral("topbar-title"));
            QWidget* count = find(QStringLiteral("topbar-count"));
            QWidget* search_box = find(QStringLiteral("search-input"))->parentWidget();
            ASSERT_FALSE(title->text().isEmpty()) << where;
            // Readable: the whole title, or at least 150 px of it.
            EXPECT_GE(title->width(), std::min(title->sizeHint().width(), 150)) << where;
            QWidget* add_label = find(QStringLiteral("btn-add-folder"))->findChild<kit::TextLine*>();
            if (!add_label->isVisible()) {
                EXPECT_FALSE(count->isVisible()) << where << ": the pill goes before the button's label";
            }
            if (title->elided()) {
                EXPECT_EQ(search_box->width(), TopBar::kMinSearchWidth) << where;
                EXPECT_FALSE(add_label->isVisible()) << where;
            }
            if (count->isVisible()) {
                EXPECT_FALSE(title->elided()) << where;
            }
            // Only the longest title, the English Videos one, is too long for this width.
            const bool too_long = tab == NavTab::Video && std::string(lang) == "top-lang-en";
            if (!too_long) {
                EXPECT_FALSE(title->elided()) << where;
            }
            EXPECT_TRUE(rect_of(find(QStringLiteral("top-bar"))).contains(rect_of(search_box))) << where;
        }
    }
    // With room, everything at full size again.
    window->resize(kWindowWidth, kWindowHeight);
    press(QStringLiteral("nav-All"));
    EXPECT_TRUE(find(QStringLiteral("topbar-count"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("btn-add-folder"))->findChild<kit::TextLine*>()->isVisible());
    // At full width the box is at least 195 wide and its hint is read whole, in both languages.
    for (const char* lang : {"top-lang-en", "top-lang-zh"}) {
        press(QString::fromLatin1(lang));
        TextInputWidget* field = window->top_bar()->search_field();
        EXPECT_GE(field->parentWidget()->width(), TopBar::kSearchWidth) << lang;
        EXPECT_GE(field->width(), field->width_for_placeholder()) << lang;
        EXPECT_TRUE(rect_of(find(QStringLiteral("top-bar"))).contains(rect_of(field->parentWidget())))
            << lang;
        EXPECT_FALSE(find<kit::TextLine>(QStringLiteral("topbar-title"))->elided()) << lang;
    }
}

TEST_F(FinishTest, SearchPlaceholderEndsWholeInANarrowField) {
    open("zh");
    TextInputWidget* field = window->top_bar()->search_field();
    ASSERT_LT(field->width(), field->fontMetrics().horizontalAdvance(
                                  QString::fromStdString(app->search_input().placeholder)));
    const QImage image = field->grab().toImage();
    // The last columns before the field's inner padding: an ellipsis ends before them, a
    // character cut by the clip would reach into them.
    const int inner_right = image.width() - 12;
    int ink = 0;
    for (int x = inner_right - 2; x < inner_right; ++x)
        for (int y = 4; y < image.height() - 4; ++y) ink += image.pixelColor(x, y).lightness() < 235 ? 1 : 0;
    EXPECT_EQ(ink, 0);
}

// ---- library list ----------------------------------------------------------------------

TEST_F(FinishTest, PlayingRowNameIsDrawnInTheAccentOthersInTheTextColour) {
    const auto a = item("First song.mp3", "Music", "audio", 10),
               b = item("Second song.mp3", "Music", "audio", 20);
    fx.scan_result = {a, b};
    open("en");
    playing({a, b}, 0);
    auto name_of = [&](const ResourceItem& it) {
        return find(QStringLiteral("res-") + QString::fromStdString(it.id))
            ->findChild<kit::TextLine*>(QStringLiteral("res-name"));
    };
    const QImage current = name_of(a)->grab().toImage(), other = name_of(b)->grab().toImage();
    EXPECT_GT(count_pixels(current, accent_ink), 20);
    EXPECT_EQ(count_pixels(current, [](QColor c) { return c.lightness() < 100 && !accent_ink(c); }), 0);
    EXPECT_EQ(count_pixels(other, accent_ink), 0);
    EXPECT_GT(count_pixels(other, [](QColor c) { return c.lightness() < 100 && dark_ink(c); }), 20);
}

TEST_F(FinishTest, NamesWithLineBreaksStayOnOneLineInTheirRow) {
    const auto odd = item("Notes from\nthe trip\r\n2026.txt", "Docs\nplus", "file", 10);
    fx.scan_result = {odd};
    open("en");
    QWidget* card = find(QStringLiteral("res-") + QString::fromStdString(odd.id));
    auto* name = card->findChild<kit::TextLine*>(QStringLiteral("res-name"));
    EXPECT_EQ(name->text(), QStringLiteral("Notes from the trip 2026.txt"));
    EXPECT_EQ(name->height(), name->sizeHint().height());
    EXPECT_LE(name->sizeHint().height(), name->fontMetrics().height() + 2);
    for (auto* line : card->findChildren<kit::TextLine*>())
        EXPECT_FALSE(line->text().contains(QLatin1Char('\n')));
    EXPECT_TRUE(card->rect().contains(QRect(name->mapTo(card, QPoint()), name->size())));
}

TEST(OneLineText, BreaksBecomeOneSpaceEach) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"a\nb", "a b"},
        {"a\r\nb", "a b"},
        {"a\rb", "a b"},
        {"a\n\nb", "a  b"},
        {"end\n", "end "},
        {"a\u2028b\u2029c", "a b c"},
        {"tab\tstays", "tab\tstays"},
        {"\xc2\x85x", " x"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(kit::one_line(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST_F(FinishTest, ScrollAreasShareTheThinBarAndKeepItsRoomWhetherOrNotTheyScroll) {
    std::vector<ResourceItem> few = {item("a.mp3", "M", "audio"), item("b.mp3", "M", "audio")};
    fx.scan_result = few;
    open("en");
    app->toggle_lyrics_drawer();
    render();
    for (const char* id : {"resource-uniform-list", "main-scroll-area", "lyrics-scroll-pane"}) {
        auto* area = find<QAbstractScrollArea>(QString::fromLatin1(id));
        EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << id;
        EXPECT_TRUE(area->verticalScrollBar()->styleSheet().contains(QStringLiteral("width: 8px"))) << id;
    }
    auto card_width = [&](const ResourceItem& it) {
        return find(QStringLiteral("res-") + QString::fromStdString(it.id))->width();
    };
    const int before = card_width(few[0]);
    EXPECT_LE(find<kit::VirtualList>(QStringLiteral("resource-uniform-list"))->verticalScrollBar()->maximum(),
              0);
    std::vector<ResourceItem> many = few;
    for (int i = 0; i < 40; ++i) many.push_back(item("t" + std::to_string(i) + ".mp3", "M", "audio"));
    app::LarkhomeAppTestAccess::set_library(*app, many);
    render();
    EXPECT_GT(find<kit::VirtualList>(QStringLiteral("resource-uniform-list"))->verticalScrollBar()->maximum(),
              0);
    EXPECT_EQ(card_width(few[0]), before) << "a bar that appears takes no width from the rows";
}

// ---- drawer ------------------------------------------------------------------------------

TEST_F(FinishTest, DrawerIsWhiteBehindItsLinesAndBetweenItsRows) {
    open("en");
    auto& snap = fx.audio->snap;
    snap.lyrics = {{"first line", 0}, {"second line", 5}, {"third line", 10}};
    snap.position_secs = 6;
    app->toggle_lyrics_drawer();
    playing({item("a.mp3", "M", "audio"), item("b.mp3", "M", "audio")}, 1);
    // The window as shown (a grab of the pane alone would paint its own background).
    QWidget* pane = find(QStringLiteral("lyrics-scroll-pane"));
    const QImage shown = window->grab().toImage();
    const QImage image = shown.copy(rect_of(pane));
    const auto at = [&](QWidget* w, QPoint p) { return image.pixel(w->mapTo(pane, p)) & 0xFFFFFFu; };
    QWidget* other_line = find(QStringLiteral("lrc-0"));
    QWidget* active_line = find(QStringLiteral("lrc-1"));
    QWidget* other_row = find(QStringLiteral("q-0"));
    const QPoint right_middle(other_line->width() - 4, other_line->height() / 2);
    EXPECT_EQ(at(other_line, right_middle), 0xFFFFFFu) << "an inactive line is no box";
    EXPECT_EQ(at(active_line, right_middle), 0xEFF6FFu);
    EXPECT_EQ(at(other_row, QPoint(other_row->width() - 4, other_row->height() / 2)), 0xF8FAFCu);
    EXPECT_EQ(image.pixel(4, image.height() - 4) & 0xFFFFFFu, 0xFFFFFFu) << "below the queue";
    EXPECT_EQ(image.pixel(other_line->mapTo(pane, QPoint(0, -3))) & 0xFFFFFFu, 0xFFFFFFu) << "between lines";
}

TEST_F(FinishTest, DrawerOpenAtTheSmallestSizeButtonsStayWholeTheNameGivesWay) {
    const std::string long_name(120, 'n');
    fx.scan_result = {item(long_name + ".mp3", "Music", "audio", 10), item("Clip.mp4", "Videos", "video", 10),
                      item("Photo.png", "Photos", "image", 10), item("Plan.md", "Docs", "file", 10)};
    AppConfig config;
    config.token = "tok";
    config.username = "alice";
    config.account_uid = "42";
    open("en", config);
    app->toggle_lyrics_drawer();
    playing({fx.scan_result[0]}, 0);
    for (const char* lang : {"top-lang-en", "top-lang-zh"}) {
        press(QString::fromLatin1(lang));
        press(QStringLiteral("nav-All"));
        for (const ResourceItem& it : fx.scan_result) {
            const QString id = QString::fromStdString(it.id);
            QWidget* card = find(QStringLiteral("res-") + id);
            const QRect card_rect = rect_of(card);
            for (const QString& button : {QStringLiteral("reveal-") + id, QStringLiteral("act-") + id}) {
                QWidget* b = find(button);
                EXPECT_TRUE(card_rect.contains(rect_of(b))) << lang << " " << button.toStdString();
                for (auto* label : b->findChildren<kit::TextLine*>())
                    if (label->isVisible()) {
                        EXPECT_FALSE(label->elided()) << lang << " " << button.toStdString();
                        EXPECT_GE(label->width(), label->sizeHint().width())
                            << lang << " " << button.toStdString();
                    }
            }
            auto* name = card->findChild<kit::TextLine*>(QStringLiteral("res-name"));
            EXPECT_GE(name->width(), views::LibraryRow::kMinNameRoom - 30) << lang << " " << it.name;
        }
        EXPECT_TRUE(find(QStringLiteral("res-") + QString::fromStdString(fx.scan_result[0].id))
                        ->findChild<kit::TextLine*>(QStringLiteral("res-name"))
                        ->elided());

        press(QStringLiteral("nav-Status"));
        for (const char* card_id : {"settings-language-card", "settings-privacy-card", "settings-relay-card",
                                    "settings-account-card"}) {
            QWidget* card = find(QString::fromLatin1(card_id));
            const QRect card_rect = rect_of(card);
            EXPECT_LE(card_rect.right(), rect_of(find(QStringLiteral("main-scroll-area"))).right())
                << lang << " " << card_id;
            for (auto* line : card->findChildren<kit::TextLine*>()) {
                if (!line->isVisible() || line->text().isEmpty()) continue;
                EXPECT_FALSE(line->elided()) << lang << " " << card_id << ": " << line->text().toStdString();
                EXPECT_TRUE(card_rect.contains(rect_of(line)))
                    << lang << " " << card_id << ": " << line->text().toStdString() << " "
                    << rect_of(line).x() << "," << rect_of(line).y() << " " << line->width() << "x"
                    << line->height() << " card " << card_rect.x() << "," << card_rect.y() << " "
                    << card_rect.width() << "x" << card_rect.height();
            }
        }
    }
}

TEST_F(FinishTest, WithRoomTheAccountButtonsShareOneLineBesideTheAccount) {
    AppConfig config;
    config.token = "tok";
    config.username = "alice";
    open("en", config);
    window->resize(kWindowWidth, kWindowHeight);
    press(QStringLiteral("nav-Status"));
    const int y = rect_of(find(QStringLiteral("btn-open-auth"))).y();
    EXPECT_EQ(rect_of(find(QStringLiteral("btn-logout"))).y(), y);
    EXPECT_EQ(rect_of(find(QStringLiteral("btn-delete-account"))).y(), y);
    EXPECT_FALSE(find<views::SplitRow>(QStringLiteral("settings-account-card"))->stacked());
    EXPECT_FALSE(find<views::SplitRow>(QStringLiteral("settings-privacy-header"))->stacked());
}

// ---- now playing and player bar --------------------------------------------------------

TEST_F(FinishTest, NowPlayingTitleKeepsTheStartOfALongName) {
    open("en");
    const std::string name =
        "The start of this name must stay readable even when the rest of it runs on and on.mp3";
    app->open_now_playing();
    playing({item(name, "Music", "audio", 10)}, 0);
    auto* title = find<kit::TextLine>(QStringLiteral("np-title"));
    ASSERT_TRUE(title->elided());
    const QString shown = title->shown_text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("The start of this"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // Drawn from the left edge: ink in the first columns.
    const QImage image = title->grab().toImage();
    const QRgb background = image.pixel(image.width() - 1, 0);
    int first_ink = image.width();
    for (int x = 0; x < image.width() && first_ink == image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixel(x, y) != background) {
                first_ink = x;
                break;
            }
    EXPECT_LT(first_ink, 4);
}

TEST_F(FinishTest, FailedTrackMessageStaysOneLineInThePlayerBar) {
    open("en");
    fx.audio->snap.status_message = "Could not decode the track:\nno audio stream found";
    playing({item("bad.mp3", "Music", "audio", 10)}, 0);
    auto* subtitle = find<kit::TextLine>(QStringLiteral("player-subtitle"));
    EXPECT_EQ(subtitle->text(), QStringLiteral("Could not decode the track: no audio stream found"));
    // Ink only within one line's height.
    const QImage image = subtitle->grab().toImage();
    const QRgb background = image.pixel(image.width() - 1, 0);
    int top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GE(bottom, top);
    EXPECT_LE(bottom - top + 1, subtitle->fontMetrics().height());
    EXPECT_TRUE(rect_of(find(QStringLiteral("player-track-info"))).contains(rect_of(subtitle)));
}

// ---- pictures --------------------------------------------------------------------------

TEST(PaletteImages, OneBitPngScaledDownKeepsItsTwoColours) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mono.png"));
    QImage mono(400, 300, QImage::Format_Mono);
    mono.setColorTable({qRgb(0x25, 0x63, 0xEB), qRgb(0xFF, 0xFF, 0xFF)});
    mono.fill(0);
    for (int y = 0; y < 300; ++y)
        for (int x = 200; x < 400; ++x) mono.setPixel(x, y, 1);
    ASSERT_TRUE(mono.save(path, "PNG"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray head = f.read(26);
    ASSERT_EQ(int(head[24]), 1) << "bit depth";
    ASSERT_EQ(int(head[25]), 3) << "palette colour type";

    for (const QSize box : {QSize(100, 75), QSize(180, 180), QSize(400, 300)}) {
        const QImage image = kit::decode_for_box(path, box, kit::ImageFit::Cover);
        ASSERT_FALSE(image.isNull());
        const int w = image.width(), h = image.height();
        const auto near = [](QColor c, QRgb want) {
            return std::abs(c.red() - qRed(want)) < 12 && std::abs(c.green() - qGreen(want)) < 12 &&
                   std::abs(c.blue() - qBlue(want)) < 12;
        };
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (std::abs(x - w / 2) <= 2) continue;  // the blended seam
                wrong +=
                    near(image.pixelColor(x, y), x < w / 2 ? qRgb(0x25, 0x63, 0xEB) : qRgb(0xFF, 0xFF, 0xFF))
                        ? 0
                        : 1;
            }
        EXPECT_EQ(wrong, 0) << box.width() << "x" << box.height();
    }
}

// ---- settings and dialogs --------------------------------------------------------------

TEST_F(FinishTest, SigningOutClearsTheLastHeartbeatAndLatency) {
    AppConfig config;
    config.token = "tok";
    config.username = "alice";
    open("en", config);
    auto& stats = fx.tunnel->current;
    stats.last_heartbeat = "12:34:56";
    stats.latency_ms = 87;
    press(QStringLiteral("nav-Status"));
    auto metrics = [&] { return find<QLabel>(QStringLiteral("settings-tunnel-metrics"))->text(); };
    EXPECT_TRUE(metrics().contains(QStringLiteral("12:34:56"))) << metrics().toStdString();
    EXPECT_TRUE(metrics().contains(QStringLiteral("87 ms")));
    press(QStringLiteral("btn-logout"));
    EXPECT_FALSE(metrics().contains(QStringLiteral("12:34:56"))) << metrics().toStdString();
    EXPECT_FALSE(metrics().contains(QStringLiteral("87 ms")));
    EXPECT_TRUE(metrics().contains(QStringLiteral(": - ·"))) << metrics().toStdString();
}

TEST_F(FinishTest, DeleteAccountTextLeavesNoCharacterAloneOnItsLastLine) {
    AppConfig config;
    config.token = "tok";
    config.username = "alice";
    open("zh", config);
    press(QStringLiteral("nav-Status"));
    press(QStringLiteral("btn-delete-account"));
    for (const char* lang : {"zh", "en"}) {
        app->set_language(std::string(lang) == "zh");
        render();
        auto* body = find<views::WrapText>(QStringLiteral("delete-account-body"));
        const std::vector<int> lines = body->painted_lines();
        ASSERT_GE(lines.size(), 2u) << lang;
        EXPECT_GE(lines.back(), views::WrapText::kMinLastLine) << lang;
        // The same number of lines as the label's height was made for.
        const int line_height = body->fontMetrics().lineSpacing();
        EXPECT_NEAR(double(body->height()) / line_height, double(lines.size()), 0.5) << lang;
    }
}

TEST(WrapTextLastLine, ALoneCharacterTakesCompanyFromTheLineBefore) {
    install_icon_source();
    views::WrapText text;
    text.set_font_spec(12);
    const QString ten = QString::fromUtf8("一二三四五六七八九十");
    text.set_text(ten);
    const int nine = text.fontMetrics().horizontalAdvance(ten.left(9));
    text.resize(nine + 2, 100);
    const std::vector<int> lines = text.painted_lines();
    ASSERT_EQ(lines.size(), 2u) << "still two lines";
    EXPECT_GE(lines.back(), views::WrapText::kMinLastLine);
    EXPECT_EQ(lines[0] + lines[1], 10);
    // A last line that is long enough is left as it is.
    text.resize(text.fontMetrics().horizontalAdvance(ten.left(6)) + 2, 100);
    EXPECT_EQ(text.painted_lines(), (std::vector<int>{6, 4}));
}

TEST_F(FinishTest, FolderPickerOpensInTheHomeFolder) {
    open("en");
    qt_host.pick_folder("Choose", [](const std::optional<std::filesystem::path>&) {});
    QFileDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());
    EXPECT_NE(dialog->directory().absolutePath(), QDir::currentPath());
    dialog->reject();
}

// ---- the last views at every size --------------------------------------------------------

struct ViewsAtEverySize : FinishTest {
    // Four collections of two kinds of names, and one of a long name.
    void library() {
        fx.scan_result = {item("Track 01.mp3", "Night Drive", "audio", 10),
                          item("Track 02.mp3", "Night Drive", "audio", 10),
                          item("晨光序曲.mp3", "晨间", "audio", 10), item("photo.png", "Photos", "image", 10),
                          item("Trip plan 2026.md", "Documents", "file", 10)};
    }
    QRect content_rect() { return rect_of(find(QStringLiteral("main-content"))); }
    // The scroll bar of the view shown now.
    QScrollBar* shown_bar() {
        for (const char* id : {"resource-uniform-list", "main-scroll-area"}) {
            auto* area = find<QAbstractScrollArea>(QString::fromLatin1(id));
            if (area->isVisible()) return area->verticalScrollBar();
        }
        return nullptr;
    }
};

TEST_F(ViewsAtEverySize, CollectionsCountPillCountsTheCollections) {
    library();
    open("en");
    window->resize(kWindowWidth, kWindowHeight);
    press(QStringLiteral("nav-Playlists"));
    auto* count = find<kit::Chip>(QStringLiteral("topbar-count"));
    ASSERT_TRUE(count->isVisible());
    EXPECT_EQ(count->label()->text(), QStringLiteral("4 items"));
    // The search narrows the grid and the count with it.
    app->on_search_changed("night");
    render();
    EXPECT_EQ(count->label()->text(), QStringLiteral("1 item"));
    app->on_search_changed("");
    press(QStringLiteral("top-lang-zh"));
    EXPECT_EQ(count->label()->text(), QString::fromUtf8("4 项"));
    // An open collection counts its entries.
    press(QStringLiteral("pl-open-Night Drive"));
    EXPECT_EQ(count->label()->text(), QString::fromUtf8("2 项"));
}

// The bar's column is the content area's right edge in every view, and the content (cards,
// the collection header, the settings cards, the empty state) ends 12 before it.
TEST_F(ViewsAtEverySize, TheScrollBarKeepsOneColumnInEveryView) {
    library();
    open("en");
    for (const QSize size : {QSize(kWindowWidth, kWindowHeight), QSize(kMinWindowWidth, kMinWindowHeight)}) {
        window->resize(size);
        for (bool drawer : {false, true}) {
            if (drawer != app->lyrics_drawer_open()) app->toggle_lyrics_drawer();
            render();
            const std::string where = std::to_string(size.width()) + (drawer ? " with the drawer" : "");
            const auto check_bar = [&](const char* view) {
                QScrollBar* bar = shown_bar();
                ASSERT_NE(bar, nullptr) << where << " " << view;
                EXPECT_EQ(rect_of(bar).right(), content_rect().right()) << where << " " << view;
                EXPECT_EQ(bar->width(), kit::kScrollBarWidth) << where << " " << view;
            };
            const int content_right = content_rect().right() - kit::kContentRightInset;

            press(QStringLiteral("nav-All"));
            check_bar("list");
            QWidget* card = find(QStringLiteral("res-") + QString::fromStdString(fx.scan_result[0].id));
            EXPECT_EQ(rect_of(card).right(), content_right) << where << " list card";

            press(QStringLiteral("nav-Playlists"));
            check_bar("collections");
            press(QStringLiteral("pl-open-Night Drive"));
            check_bar("collection");
            QWidget* header_box = find(QStringLiteral("collection-title"))->parentWidget()->parentWidget();
            card = find(QStringLiteral("res-") + QString::fromStdString(fx.scan_result[0].id));
            EXPECT_EQ(rect_of(header_box).right(), rect_of(card).right()) << where << " header";
            EXPECT_EQ(rect_of(card).right(), content_right) << where << " collection card";

            press(QStringLiteral("nav-Folders"));
            check_bar("folders");
            press(QStringLiteral("nav-Status"));
            check_bar("settings");
            EXPECT_EQ(rect_of(find(QStringLiteral("settings-relay-card"))).right(), content_right)
                << where << " settings card";
        }
    }
}

// The empty state's parts share the centre of the column the cards use, to the pixel, in the
// list pane (under a collection header) and in the main scroll area.
TEST_F(ViewsAtEverySize, TheEmptyStateIsCentredInTheContentColumn) {
    library();
    open("en");
    for (const QSize size : {QSize(kWindowWidth, kWindowHeight), QSize(kMinWindowWidth, kMinWindowHeight)}) {
        window->resize(size);
        const auto check = [&](const char* where) {
            const QRect content = content_rect();
            // Twice the centre, to stay in whole pixels: left + right of the column.
            const int column = (content.left() + 20) + (content.right() - kit::kContentRightInset);
            for (const char* id : {"empty-title", "empty-add-folder"}) {
                const QRect r = rect_of(find(QString::fromLatin1(id)));
                ASSERT_TRUE(find(QString::fromLatin1(id))->isVisible()) << where << " " << id;
                EXPECT_LE(std::abs(r.left() + r.right() - column), 1)
                    << size.width() << " " << where << " " << id;
            }
        };
        press(QStringLiteral("nav-Playlists"));
        press(QStringLiteral("pl-open-Night Drive"));
        app->on_search_changed("nothing like this");
        render();
        check("collection");
        press(QStringLiteral("nav-All"));
        check("list");
        press(QStringLiteral("nav-Playlists"));
        check("collections");
        app->on_search_changed("");
        render();
    }
}

// At the smallest size with the drawer open the name of the open collection is what is read:
// the buttons give their labels up first (and name themselves in their tool tips).
TEST_F(ViewsAtEverySize, CollectionHeaderGivesTheNameRoomBeforeItsButtons) {
    library();
    const std::string long_name = "Live at the old harbour, the complete concert of 2026";
    fx.scan_result.push_back(item("Encore.mp3", long_name, "audio", 10));
    open("en");
    for (const char* lang : {"top-lang-en", "top-lang-zh"}) {
        press(QString::fromLatin1(lang));
        for (const std::string& name : {std::string("Night Drive"), long_name}) {
            window->resize(kMinWindowWidth, kMinWindowHeight);
            if (!app->lyrics_drawer_open()) app->toggle_lyrics_drawer();
            press(QStringLiteral("nav-Playlists"));
            app->leave_collection();  // the section keeps an open collection
            render();
            press(QStringLiteral("pl-open-") + QString::fromStdString(name));
            const std::string where = std::string(lang) + " " + name;
            auto* title = find<kit::TextLine>(QStringLiteral("collection-title"));
            auto* back = find(QStringLiteral("btn-back-playlists"));
            auto* play = find(QStringLiteral("btn-play-playlist-all"));
            // The name is shortened only when even both buttons without labels leave it too little.
            if (name != long_name) {
                EXPECT_FALSE(title->elided()) << where;
            }
            if (title->elided()) {
                EXPECT_TRUE(back->findChild<kit::TextLine*>()->isHidden()) << where;
                EXPECT_TRUE(play->findChild<kit::TextLine*>()->isHidden()) << where;
            }
            for (QWidget* button : {back, play}) {
                auto* label = button->findChild<kit::TextLine*>();
                EXPECT_EQ(button->toolTip().isEmpty(), label->isVisible()) << where;
                if (label->isVisible()) {
                    EXPECT_FALSE(label->elided()) << where;
                }
                EXPECT_TRUE(rect_of(title->parentWidget()->parentWidget()).contains(rect_of(button)))
                    << where;
            }
            // The play-all label goes only after the back label.
            if (play->findChild<kit::TextLine*>()->isHidden()) {
                EXPECT_TRUE(back->findChild<kit::TextLine*>()->isHidden()) << where;
            }
            // With room again, both labels are back.
            app->toggle_lyrics_drawer();
            window->resize(kWindowWidth, kWindowHeight);
            render();
            EXPECT_TRUE(back->findChild<kit::TextLine*>()->isVisible()) << where;
            EXPECT_TRUE(play->findChild<kit::TextLine*>()->isVisible()) << where;
            EXPECT_TRUE(back->toolTip().isEmpty()) << where;
        }
    }
    // "Night Drive" at 960 with the drawer needs no button to give way in English.
    press(QStringLiteral("top-lang-en"));
    window->resize(kMinWindowWidth, kMinWindowHeight);
    app->toggle_lyrics_drawer();
    press(QStringLiteral("nav-Playlists"));
    app->leave_collection();
    render();
    press(QStringLiteral("pl-open-Night Drive"));
    EXPECT_FALSE(find<kit::TextLine>(QStringLiteral("collection-title"))->elided());
}

// With the queue panel open, the lyrics are either at a usable width or not shown at all: the
// current line is never broken into a word a line.
TEST_F(ViewsAtEverySize, NowPlayingLyricsAreUsableOrCoveredWithTheQueueOpen) {
    library();
    open("en");
    auto& snap = fx.audio->snap;
    snap.lyrics = {{"Night drive, first light", 0}, {"City lights are fading slow", 1}};
    snap.position_secs = 1.2;
    playing({fx.scan_result[0], fx.scan_result[1]}, 0);
    app->open_now_playing();
    render();
    for (const QSize size : {QSize(kWindowWidth, kWindowHeight), QSize(kMinWindowWidth, kMinWindowHeight)}) {
        window->resize(size);
        render();
        QWidget* lyrics = find(QStringLiteral("np-lyrics-scroller"));
        EXPECT_TRUE(lyrics->isVisible()) << size.width() << " without the queue";
        press(QStringLiteral("np-queue-toggle"));
        QWidget* queue = find(QStringLiteral("np-queue-panel"));
        ASSERT_TRUE(queue->isVisible());
        EXPECT_TRUE(rect_of(find(QStringLiteral("now-playing-overlay"))).contains(rect_of(queue)));
        if (lyrics->isVisible()) {
            EXPECT_GE(lyrics->width(), now_playing::kLyricsMinWidth) << size.width();
            EXPECT_FALSE(rect_of(lyrics).intersects(rect_of(queue))) << size.width();
            auto* line = find<QLabel>(QStringLiteral("np-lyric-1"));
            if (line->wordWrap()) {
                EXPECT_LE(line->heightForWidth(line->width()), 2 * line->fontMetrics().lineSpacing() + 8)
                    << size.width() << ": the current line in at most two lines";
            }
        }
        if (size.width() == kMinWindowWidth) {
            EXPECT_FALSE(lyrics->isVisible()) << "covered at 960 x 640";
        } else {
            EXPECT_TRUE(lyrics->isVisible()) << "beside the queue at 1220";
        }
        press(QStringLiteral("np-queue-toggle"));
        EXPECT_TRUE(lyrics->isVisible()) << size.width() << " after the queue closed";
    }
}

}  // namespace
}  // namespace larkhome::ui
