#pragma once
// A thin rounded track with a fill, inside a taller pressable strip: the seek,
// volume and now-playing progress bars. A left-button press reports where it
// landed as a fraction 0..1 of the strip's width, measured at the press.

#include <QWidget>

#include <cstdint>
#include <functional>

namespace larkhome::ui::now_playing {

struct PressBarLook {
    int track_height = 4;
    std::uint32_t track = 0;
    std::uint32_t fill = 0;
};

class PressBar : public QWidget {
    Q_OBJECT
public:
    PressBar(const char* id, int height, PressBarLook look, QWidget* parent = nullptr);

    // Called with the press position's fraction of the width (see
    // playback_values.h press_fraction); nothing is called for a bar without width.
    void on_press(std::function<void(float fraction)> handler) { handler_ = std::move(handler); }
    // Repaints only when the shown fill changes.
    void set_fraction(float fraction);
    void set_look(PressBarLook look);
    [[nodiscard]] float fraction() const { return fraction_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    PressBarLook look_;
    float fraction_ = 0;
    std::function<void(float)> handler_;
};

}  // namespace larkhome::ui::now_playing
