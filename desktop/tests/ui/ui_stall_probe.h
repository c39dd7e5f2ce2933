#pragma once
// Measures how long the UI thread goes without getting back to its event loop: a 1 ms precise
// timer notes the longest gap between two of its runs from start until the probe is read.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace larkhome::ui::testing {

class UiStallProbe {
public:
    UiStallProbe() {
        clock_.start();
        tick_.setInterval(1);
        tick_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        tick_.start();
    }
    // The longest gap so far, in milliseconds.
    [[nodiscard]] qint64 longest_ms() const { return longest_; }

private:
    QElapsedTimer clock_;
    QTimer tick_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

}  // namespace larkhome::ui::testing
