#pragma once
// Decodes pictures for image views on a small thread pool of its own and keeps the results in a
// bounded cache (also the failures, so a broken file is read once). Results come back on the
// UI thread. One loader serves every image view of the window.
#include "ui/kit/image_decode.h"

#include <QCache>
#include <QHash>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>

namespace larkhome::ui::kit {

// One decode: the file, the box it is shown in (device pixels) and the fit.
struct ImageKey {
    QString path;
    QSize box;
    ImageFit fit = ImageFit::Cover;
    bool operator==(const ImageKey&) const = default;
};
size_t qHash(const ImageKey& key, size_t seed = 0);

class ImageLoader : public QObject {
    Q_OBJECT
public:
    struct Options {
        int threads = 2;
        qint64 cache_bytes = 96ll << 20;
        // Largest single image buffer any decoder may allocate (a full-size PNG decode is the
        // largest case: 128 MB is about 5800 x 5800); with two threads at most twice this.
        int allocation_limit_mb = 128;
        ImageDecodeLimits limits;
    };

    // UI thread only. The destructor waits for decodes already running (each is bounded).
    ImageLoader();
    explicit ImageLoader(Options options, QObject* parent = nullptr);
    ~ImageLoader() override;

    // The cached result: present and null for a file that could not be shown.
    std::optional<QImage> cached(const ImageKey& key) const;
    // Asks for `key`; `ready` follows on the UI thread (at once when cached). Each request must be
    // matched by one release() when the asker no longer wants it.
    void request(const ImageKey& key);
    // The asker no longer waits for `key`; a decode nobody waits for is skipped.
    void release(const ImageKey& key);
    // Decodes not yet delivered.
    int pending() const { return static_cast<int>(jobs_.size()); }
    void clear_cache();

signals:
    // `image` is null when the file could not be decoded.
    void ready(const larkhome::ui::kit::ImageKey& key, const QImage& image);

private:
    struct Job {
        std::atomic<bool> cancelled{false};
        int waiters = 0;
    };
    // `image` is absent when the decode was skipped because nobody waited.
    void finish(const ImageKey& key, const std::shared_ptr<Job>& job, const std::optional<QImage>& image);

    Options options_;
    QThreadPool pool_;
    // Cost is in kilobytes so large caches fit QCache's int.
    QCache<ImageKey, QImage> cache_;
    QHash<ImageKey, std::shared_ptr<Job>> jobs_;
};

}  // namespace larkhome::ui::kit
