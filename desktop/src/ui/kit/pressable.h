#pragma once
// Pressable: a Box that acts the moment the left mouse button goes down on it (not on
// release, as QPushButton does) and never takes the keyboard focus, so the window root keeps
// receiving keys.
#include "ui/kit/box.h"

#include <functional>

namespace larkhome::ui::kit {

class Pressable : public Box {
    Q_OBJECT
public:
    explicit Pressable(Axis axis, QWidget* parent = nullptr);

    // Called on the UI thread for each left-button press. The press goes no further unless
    // set_propagates(true).
    void on_press(std::function<void()> handler) { handler_ = std::move(handler); }
    void set_propagates(bool propagates) { propagates_ = propagates; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> handler_;
    bool propagates_ = false;
};

}  // namespace larkhome::ui::kit
