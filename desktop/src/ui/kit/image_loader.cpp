/*
 * Shares one decode among the askers for a key. A request is answered from the cache, joins the
 * open job for its key or starts one on the pool; the worker posts its result through the event
 * queue to finish, which caches it and emits ready. Of a job's state the worker reads only the
 * cancelled flag; waiters, jobs_ and the cache stay with the loader's thread.
 */
#include "ui/kit/image_loader.h"

#include <QImageReader>
#include <QPointer>

namespace larkhome::ui::kit {

size_t qHash(const ImageKey& key, size_t seed) {
    return ::qHashMulti(seed, key.path, key.box.width(), key.box.height(), int(key.fit));
}

namespace {
// At least 1, so a null image stored for a failed file has a cost too. 1920 x 1080 at 4 bytes a
// pixel costs 8100.
qsizetype cost_kb(const QImage& image) { return std::max<qsizetype>(1, image.sizeInBytes() >> 10); }
}  // namespace

ImageLoader::ImageLoader() : ImageLoader(Options{}) {}

ImageLoader::ImageLoader(Options options, QObject* parent) : QObject(parent), options_(options) {
    pool_.setMaxThreadCount(std::max(1, options_.threads));
    pool_.setObjectName(QStringLiteral("lh-images"));
    cache_.setMaxCost(std::max<qint64>(1, options_.cache_bytes >> 10));
    QImageReader::setAllocationLimit(options_.allocation_limit_mb);
}

ImageLoader::~ImageLoader() {
    // Decodes still queued then skip their file, so the wait is only for those under way.
    for (auto& job : jobs_) job->cancelled = true;
    pool_.waitForDone();
}

std::optional<QImage> ImageLoader::cached(const ImageKey& key) const {
    if (const QImage* image = cache_.object(key)) return *image;
    return std::nullopt;
}

void ImageLoader::request(const ImageKey& key) {
    if (const QImage* image = cache_.object(key)) {
        const QImage copy = *image;
        // Queued, so ready comes after request has returned, as it does for a fresh decode.
        QMetaObject::invokeMethod(
            this, [this, key, copy] { emit ready(key, copy); }, Qt::QueuedConnection);
        return;
    }
    auto& job = jobs_[key];
    if (job) {
        ++job->waiters;
        // Takes back a cancellation the worker has not seen yet; if it has already skipped the
        // decode, finish finds the waiters and asks again.
        job->cancelled = false;
        return;
    }
    job = std::make_shared<Job>();
    job->waiters = 1;
    const ImageDecodeLimits limits = options_.limits;
    QPointer<ImageLoader> self(this);
    pool_.start([self, key, job, limits] {
        std::optional<QImage> image;
        if (!job->cancelled) image = decode_for_box(key.path, key.box, key.fit, limits);
        // The loader outlives every running decode (its destructor waits), so this lands.
        QMetaObject::invokeMethod(
            self.data(),
            [self, key, job, image] {
                if (self) self->finish(key, job, image);
            },
            Qt::QueuedConnection);
    });
}

void ImageLoader::release(const ImageKey& key) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return;
    if (--(*it)->waiters <= 0) (*it)->cancelled = true;
}

void ImageLoader::clear_cache() { cache_.clear(); }

void ImageLoader::finish(const ImageKey& key, const std::shared_ptr<Job>& job,
                         const std::optional<QImage>& image) {
    auto it = jobs_.find(key);
    if (it == jobs_.end() || *it != job) return;
    // Erased before request runs again below, which would otherwise join this finished job and
    // start nothing.
    jobs_.erase(it);
    if (job->waiters <= 0) return;  // nobody waits any more
    if (!image) {
        // Skipped while nobody waited, then asked for again: decode it after all.
        for (int i = 0; i < job->waiters; ++i) request(key);
        return;
    }
    cache_.insert(key, new QImage(*image), cost_kb(*image));
    emit ready(key, *image);
}

}  // namespace larkhome::ui::kit
