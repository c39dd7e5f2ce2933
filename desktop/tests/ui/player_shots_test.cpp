// Pictures of the now-playing layer and the player bar at chosen angles, with
// and without a cover, in both languages. The checks read pixels that only the
// right drawing has; with LARKHOME_SCREENSHOT_DIR set the pictures are also
// written there (scripts/screenshots does this) for a person to look at.
#include "player_fakes.h"
#include "ui/icons.h"
#include "ui/now_playing/cover_cache.h"
#include "ui/now_playing/now_playing_view.h"
#include "ui/now_playing/player_bar.h"
#include "ui/now_playing/turntable.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace np = larkhome::ui::now_playing;
using larkhome::test::RecordingEngine;

namespace {

// A square test cover: a red field with a white diagonal band, as PNG bytes.
larkhome::audio::CoverRef make_cover() {
    QImage img(300, 300, QImage::Format_RGB32);
    img.fill(QColor(0xDC, 0x26, 0x26));
    QPainter p(&img);
    p.setPen(QPen(Qt::white, 40));
    p.drawLine(0, 300, 300, 0);
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    auto cover = std::make_shared<larkhome::audio::CoverImage>();
    cover->bytes.assign(bytes.begin(), bytes.end());
    cover->format = larkhome::audio::CoverFormat::Png;
    return cover;
}

larkhome::audio::AudioSnapshot playing_snapshot(bool with_cover) {
    larkhome::audio::AudioSnapshot s;
    for (const char* name : {"Night Drive.mp3", "晨光序曲.flac", "Harbour Lights.mp3"}) {
        larkhome::ResourceItem item;
        item.name = name;
        item.folder = "Night Drive";
        item.size = 5242880;
        s.queue.push_back(item);
    }
    s.current_index = 1;
    s.lyrics = {{"城市的灯一盏一盏亮起", 0.0},
                {"Streetlights hum along the bay", 8.0},
                {"我们在风里慢慢走", 16.0},
                {"Every window holds a song", 24.0},
                {"夜色温柔 像一首老歌", 32.0}};
    s.position_secs = 17.4;
    s.duration_secs = 214;
    s.is_playing = true;
    if (with_cover) s.cover = make_cover();
    return s;
}

struct Shot {
    const char* name;
    bool zh;
    float vinyl;
    float arm;
    bool cover;
    bool queue;
};

QImage grab_view(const Shot& shot) {
    larkhome::ui::install_icon_source();
    RecordingEngine engine;
    np::CoverCache covers;
    np::NowPlayingView view(larkhome::test::engine_commands(engine), covers);
    view.resize(1220, 780);
    const auto snap = playing_snapshot(shot.cover);
    view.sync({snap, shot.zh, shot.queue, shot.vinyl, shot.arm});
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    return view.grab().toImage();
}

void save(const QImage& img, const char* name) {
    const char* dir = std::getenv("LARKHOME_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    ASSERT_TRUE(img.save(QString::fromLocal8Bit(dir) + "/" + name + ".png"));
}

// A point of the turntable box in the grabbed layer.
QPoint in_turntable(const QImage& img, int x, int y, bool queue) {
    Q_UNUSED(img);
    // Stage below the 56 px header, 780 - 56 - 96 = 628 high; see stage_layout.
    const int left = queue ? 32 : 142;
    return {left + x, 56 + 109 + y};
}

QRgb rgb_at(const QImage& img, QPoint p) { return img.pixel(p) & 0xFFFFFF; }

}  // namespace

class PlayerShots : public testing::TestWithParam<Shot> {};

TEST_P(PlayerShots, TurntableShowsTheGivenAnglesAndCover) {
    const Shot& s = GetParam();
    const QImage img = grab_view(s);
    ASSERT_EQ(img.size(), QSize(1220, 780));
    save(img, s.name);
    // The centre dot sits on the record's centre.
    EXPECT_EQ(rgb_at(img, in_turntable(img, 190, 225, s.queue)), 0x09090Bu);
    // The label: the cover's red, or the accent with the note.
    const QRgb label = rgb_at(img, in_turntable(img, 190 - 30, 225 - 30, s.queue));
    if (s.cover)
        EXPECT_EQ(label, 0xDC2626u);
    else
        EXPECT_EQ(label, 0x60A5FAu);
    // The head shell's middle is grey only when the arm is down on the record.
    const QRgb head = rgb_at(img, in_turntable(img, 234, 143, s.queue));
    EXPECT_EQ(head == 0x52525Bu, s.arm == 0.0f) << std::hex << head;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlayerShots,
    testing::Values(Shot{"now-playing-en-0deg-arm-rest-no-cover", false, 0, -30, false, false},
                    Shot{"now-playing-en-180deg-arm-down-cover", false, 180, 0, true, false},
                    Shot{"now-playing-zh-0deg-arm-down-cover", true, 0, 0, true, false},
                    Shot{"now-playing-zh-180deg-arm-rest-no-cover-queue", true, 180, -30, false, true},
                    Shot{"now-playing-en-0deg-arm-down-cover-queue", false, 0, 0, true, true},
                    Shot{"now-playing-en-37deg-arm-down-no-cover", false, 37, 0, false, false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    });

TEST(PlayerShots, HalfATurnMovesTheHighlightsAndNothingElse) {
    const QImage at0 = grab_view({"", false, 0, -30, false, false});
    const QImage at180 = grab_view({"", false, 180, -30, false, false});
    const QImage at360 = grab_view({"", false, 360, -30, false, false});
    EXPECT_NE(at0, at180);
    EXPECT_EQ(at0, at360);
    // Outside the record (header, bottom bar) nothing changes.
    EXPECT_EQ(at0.copy(0, 0, 1220, 56), at180.copy(0, 0, 1220, 56));
}

TEST(PlayerShots, PlayerBarInBothLanguages) {
    larkhome::ui::install_icon_source();
    for (bool zh : {false, true}) {
        RecordingEngine engine;
        np::CoverCache covers;
        np::PlayerBar bar(larkhome::test::engine_commands(engine), covers);
        bar.resize(1220, 80);
        for (bool cover : {false, true}) {
            const auto snap = playing_snapshot(cover);
            bar.sync({snap, zh, 40.0f, false});
            bar.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&bar));
            const QImage img = bar.grab().toImage();
            save(img, zh ? (cover ? "player-bar-zh-cover" : "player-bar-zh")
                         : (cover ? "player-bar-en-cover" : "player-bar-en"));
            // The record's middle: the blue dot without a cover, the spindle with one.
            const QPoint centre(20 + 21, 40);
            EXPECT_EQ(rgb_at(img, centre), cover ? 0x0F172Au : 0x2563EBu);
        }
    }
}
