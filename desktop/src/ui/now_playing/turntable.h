#pragma once
// The now-playing turntable box (380 x 410): the platter turned by the record
// angle, the label circle with the cover (or a note) and the centre dot, and
// the tone arm turned by its own angle, painted over everything else.

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace larkhome::ui::now_playing {

class Turntable : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 380;
    static constexpr int kHeight = 410;

    explicit Turntable(QWidget* parent = nullptr);

    // Each setter repaints only when its value changed.
    void set_angles(float vinyl_deg, float tonearm_deg);
    void set_cover(const QImage& cover);

    [[nodiscard]] float vinyl_angle() const { return vinyl_; }
    [[nodiscard]] float tonearm_angle() const { return tonearm_; }
    // How many times the still part (record body, grooves, label) was drawn.
    [[nodiscard]] int still_renders() const { return still_renders_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void paint_label(class QPainter& p) const;
    // The parts that never turn, drawn once per size, pixel ratio and cover:
    // the record body and grooves, and the label (which no highlight touches).
    const QPixmap& still_layer();
    // The six highlight arcs at angle 0 around the record's centre; a frame draws
    // this picture turned by the record's angle instead of stroking the arcs again.
    const QPixmap& highlight_layer();

    float vinyl_ = 0;
    float tonearm_ = -30;
    QImage cover_;
    QPixmap still_;
    QPixmap highlights_;
    int still_renders_ = 0;
};

}  // namespace larkhome::ui::now_playing
