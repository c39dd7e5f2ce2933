// Pictures decoded off the UI thread at the shown size: sizes, hostile files, the loader's cache
// and the image widget's empty background.
#include "image_test_files.h"
#include "ui_stall_probe.h"
#include "ui/kit/image_loader.h"
#include "ui/kit/image_view.h"
#include "ui/kit/near_view_tracker.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

namespace larkhome::ui::kit {
namespace {

using testing::write_bytes;
using testing::write_picture;
using testing::write_png_claiming;

TEST(ImageDecode, DecodedSize) {
    struct Case {
        const char* name;
        QSize source, box;
        ImageFit fit;
        QSize want;
    };
    // Cover takes the larger of the two scales: 180 / 3000 = 0.06 turns 4000 x 3000 into 240 x
    // 180. Contain takes the smaller, 800 / 4000 = 0.2, giving 800 x 600. The sliver would stay at
    // full size because nothing is enlarged, so the 8192 cap shortens it, and its height of about
    // 0.8 is kept at 1 rather than 0.
    const Case cases[] = {
        {"cover crops the long side", {4000, 3000}, {180, 180}, ImageFit::Cover, {240, 180}},
        {"contain fits the long side", {4000, 3000}, {800, 800}, ImageFit::Contain, {800, 600}},
        {"never enlarged", {100, 50}, {180, 180}, ImageFit::Cover, {100, 50}},
        {"portrait cover", {3000, 4000}, {180, 180}, ImageFit::Cover, {180, 240}},
        {"empty source", {0, 0}, {180, 180}, ImageFit::Cover, {}},
        {"empty box", {100, 100}, {0, 0}, ImageFit::Cover, {}},
        {"a sliver is capped", {100000, 10}, {180, 180}, ImageFit::Cover, {8192, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded_size(c.source, c.box, c.fit, 8192), c.want) << c.name;
}

TEST(NearViewTracker, NearMeansWithinOneViewportOfTheVisibleRegion) {
    struct Case {
        const char* name;
        QRect item;
        bool near;
    };
    const QSize viewport(800, 600);
    // For an 800 x 600 viewport the near band runs from -800 to 1600 across and from -600 to 1200
    // down. An item starting at 1200 only touches it and is out. From -780, a height of 180 ends
    // exactly at -600 and is out, while 181 overlaps by one row and is in.
    const Case cases[] = {
        {"inside", {10, 10, 180, 180}, true},
        {"straddles the bottom edge", {0, 550, 180, 180}, true},
        {"one screen below", {0, 1100, 180, 180}, true},
        {"just past one screen below", {0, 1200, 180, 180}, false},
        {"touching the near band from above", {0, -780, 180, 181}, true},
        {"above the near band", {0, -780, 180, 180}, false},
        {"far below", {0, 50000, 180, 180}, false},
        {"beside, within a screen", {1500, 0, 180, 180}, true},
        {"empty item", {10, 10, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(near_view(c.item, viewport), c.near) << c.name;
    // Without a size there is no band, so even an item at the origin is not near.
    EXPECT_FALSE(near_view({0, 0, 10, 10}, {0, 0})) << "a viewport not laid out yet";
}

// The directory and its files go when this object does. Tests declare it before the loader and the
// views, so it is destroyed after them.
struct PictureFiles {
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
};

TEST(ImageDecode, HostileFilesGiveNoPicture) {
    PictureFiles files;
    ASSERT_TRUE(write_picture(files.path("good.jpg"), 1200, 900, "JPG"));
    // PNG bytes under a JPEG name must still decode, so the format has to come from the content
    // and not from the suffix.
    ASSERT_TRUE(write_picture(files.path("png-named.jpg"), 300, 200, "PNG"));
    ASSERT_TRUE(write_bytes(files.path("text.jpg"), "this is not a picture\n"));
    ASSERT_TRUE(write_bytes(files.path("empty.png"), {}));
    QByteArray cut;
    {
        QFile f(files.path("good.jpg"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        cut = f.read(200);  // header only: the rest of the file is missing
    }
    ASSERT_TRUE(write_bytes(files.path("cut.jpg"), cut));
    // The header claims 400 million pixels, which at 4 bytes each is the 1.6 GB mentioned below.
    ASSERT_TRUE(write_png_claiming(files.path("huge.png"), 20000, 20000));

    struct Case {
        const char* file;
        bool picture;
    };
    const Case cases[] = {
        {"good.jpg", true},   {"png-named.jpg", true}, {"text.jpg", false},
        {"empty.png", false}, {"missing.jpg", false},  {"huge.png", false},
    };
    for (const Case& c : cases) {
        const QImage image = decode_for_box(files.path(c.file), {180, 180}, ImageFit::Cover);
        EXPECT_EQ(!image.isNull(), c.picture) << c.file;
        if (!image.isNull()) {
            // Shows that the decode was scaled down: good.jpg should come out near 240 x 180,
            // while at full size its short side would be 900.
            EXPECT_LE(std::min(image.width(), image.height()), 200) << c.file;
        }
    }
    // A cut file may decode to a partial picture or to none; either way it returns.
    (void)decode_for_box(files.path("cut.jpg"), {180, 180}, ImageFit::Cover);

    // With the pixel check off, the allocation limit still refuses the 1.6 GB buffer.
    QImageReader::setAllocationLimit(ImageLoader::Options{}.allocation_limit_mb);
    ImageDecodeLimits no_pixel_check;
    // With the largest possible maximum no source is refused for its pixel count, which leaves the
    // allocation limit as the only guard being tested.
    no_pixel_check.max_source_pixels = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(
        decode_for_box(files.path("huge.png"), {180, 180}, ImageFit::Contain, no_pixel_check).isNull());
}

TEST(ImageView, BrokenAndOversizedFilesLeaveTheBackgroundEmpty) {
    PictureFiles files;
    ASSERT_TRUE(write_picture(files.path("a.jpg"), 1600, 1200, "JPG", Qt::darkGreen));
    ASSERT_TRUE(write_bytes(files.path("broken.jpg"), QByteArray(4096, '\x42')));
    ASSERT_TRUE(write_png_claiming(files.path("huge.png"), 20000, 20000));

    // The loader is declared first so that it outlives the views that hold a pointer to it. The
    // views come after their parent host, so they are destroyed first and detach from it before
    // its own destructor deletes children.
    ImageLoader loader;
    QWidget host;
    host.resize(600, 200);
    // The host paints itself white so that a view which draws nothing can be recognised by pixel
    // colour below.
    host.setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, Qt::white);
    host.setPalette(pal);
    ImageView good(&loader, ImageFit::Cover, &host), broken(&loader, ImageFit::Cover, &host),
        huge(&loader, ImageFit::Cover, &host);
    good.setGeometry(0, 0, 180, 180);
    broken.setGeometry(200, 0, 180, 180);
    huge.setGeometry(400, 0, 180, 180);
    good.set_path(files.path("a.jpg"));
    broken.set_path(files.path("broken.jpg"));
    huge.set_path(files.path("huge.png"));
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // Created only once the window is exposed, so the cost of first showing it is not counted as a
    // stall.
    testing::UiStallProbe probe;
    // Settled has to cover failure too: the broken and huge views must reach it without a picture,
    // or this wait runs out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return good.is_settled() && broken.is_settled() && huge.is_settled(); },
                                20000));
    // Read before the grab below, which paints on this thread and could add to the measured time.
    const qint64 stall = probe.longest_ms();
    EXPECT_TRUE(good.has_picture());
    EXPECT_FALSE(broken.has_picture());
    EXPECT_FALSE(huge.has_picture());
    // Generous bound for loaded machines: the point is that nothing decodes on this thread.
    EXPECT_LT(stall, 500);

    const QImage shot = host.grab().toImage();
    // The three points are the centres of the views, at 90, 200 + 90 and 400 + 90.
    EXPECT_NE(shot.pixelColor(90, 90), QColor(Qt::white));   // the picture
    EXPECT_EQ(shot.pixelColor(290, 90), QColor(Qt::white));  // empty: the host shows through
    EXPECT_EQ(shot.pixelColor(490, 90), QColor(Qt::white));
}

TEST(ImageLoader, CachesResultsAndSharesOneDecode) {
    PictureFiles files;
    ASSERT_TRUE(write_picture(files.path("a.jpg"), 800, 600, "JPG"));
    ImageLoader loader;
    int delivered = 0;
    QObject::connect(&loader, &ImageLoader::ready, [&](const ImageKey&, const QImage&) { ++delivered; });
    const ImageKey key{files.path("a.jpg"), {180, 180}, ImageFit::Cover};
    loader.request(key);
    loader.request(key);  // a second asker of the same picture shares the decode
    // Pending counts decodes and not requests, so two requests for an equal key leave one.
    EXPECT_EQ(loader.pending(), 1);
    QTRY_COMPARE(delivered, 1);
    ASSERT_TRUE(loader.cached(key).has_value());
    // Cover scales 800 x 600 by 180 / 600 = 0.3, so the cached picture is larger than the box on
    // its long side.
    EXPECT_EQ(loader.cached(key)->size(), QSize(240, 180));
    // One release for each of the two requests. The picture has to stay cached after the last one,
    // since the view below relies on it.
    loader.release(key);
    loader.release(key);

    // A view of the same size takes the cached picture at once.
    ImageView view(&loader, ImageFit::Cover);
    // The size must match the box in the key above, because the box is part of what identifies a
    // cached picture.
    view.resize(180, 180);
    view.set_path(files.path("a.jpg"));
    view.show();
    // Checked without running the event loop, so a result delivered later through it could not
    // satisfy this.
    EXPECT_TRUE(view.has_picture());
}

TEST(ImageLoader, ChangingThePathDropsTheOldDecode) {
    PictureFiles files;
    ASSERT_TRUE(write_picture(files.path("a.jpg"), 800, 600, "JPG", Qt::red));
    ASSERT_TRUE(write_picture(files.path("b.jpg"), 800, 600, "JPG", Qt::blue));
    ImageLoader loader;
    ImageView view(&loader, ImageFit::Contain);
    view.resize(200, 150);
    view.show();
    view.set_path(files.path("a.jpg"));
    // Set before the event loop runs again, so the view already wants b.jpg when any result for
    // a.jpg could be delivered.
    view.set_path(files.path("b.jpg"));
    QTRY_VERIFY(view.is_settled());
    // Waits for the decodes to drain as well, so that a late a.jpg result has had its chance to
    // replace the picture before the grab.
    QTRY_COMPARE(loader.pending(), 0);
    const QImage shot = view.grab().toImage();
    const QColor mid = shot.pixelColor(100, 75);
    // Both gradients keep their base hue dominant at the centre, so more red than blue would mean
    // the old picture is showing.
    EXPECT_GT(mid.blue(), mid.red());
}

}  // namespace
}  // namespace larkhome::ui::kit
