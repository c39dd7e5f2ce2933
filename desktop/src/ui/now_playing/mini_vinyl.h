#pragma once
// The player bar's 42 px spinning record: the dark disc with two highlight
// arcs turned by the angle, and the cover (or a blue dot) as its label.

#include <QImage>
#include <QWidget>

namespace larkhome::ui::now_playing {

class MiniVinyl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 42;

    explicit MiniVinyl(QWidget* parent = nullptr);

    // Repaints only when the angle or the picture changed. `cover` is the
    // decoded picture (null: no cover); it is shared, not copied.
    void set_angle(float degrees);
    void set_cover(const QImage& cover);

    [[nodiscard]] float angle() const { return angle_; }
    [[nodiscard]] bool has_cover() const { return !cover_.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    float angle_ = 0;
    QImage cover_;
};

}  // namespace larkhome::ui::now_playing
