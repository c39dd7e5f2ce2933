#pragma once
// The window root "larkhome-root": body row (sidebar | top bar over content row with the
// optional drawer), the player bar across the bottom, and the full-window layers stacked in
// one fixed order over all of it. It holds the keyboard focus and hands every key press that
// reaches it (also the ones a text field let through) to one callback. Presses on pressables
// leave the focus where it is; a press on the window's background brings it back to the root.
#include <QWidget>

#include <array>
#include <functional>

class QBoxLayout;

namespace larkhome::ui {

// Paint order of the layers, lowest first: a later layer always covers an earlier one and
// the toast covers everything.
enum class Layer { NowPlaying, Lightbox, SignIn, DeleteAccount, Toast };
inline constexpr std::size_t kLayerCount = 5;

class RootView : public QWidget {
    Q_OBJECT
public:
    explicit RootView(QWidget* parent = nullptr);

    // The fixed parts; each takes ownership of the widget and replaces the previous one.
    void set_sidebar(QWidget* w);
    void set_top_bar(QWidget* w);
    void set_content(QWidget* w);
    void set_drawer(QWidget* w);  // shown only while the drawer is open
    void set_player_bar(QWidget* w);

    // A full-window layer (the toast places itself). It starts hidden; show_layer shows or
    // hides it and restores the stacking order. Layers other than the toast cover the root.
    void set_layer(Layer layer, QWidget* w);
    void show_layer(Layer layer, bool shown);
    [[nodiscard]] QWidget* layer(Layer layer) const { return layers_[static_cast<std::size_t>(layer)]; }
    void show_drawer(bool shown);

    // Every key press that reaches the root, from the root or from inside it.
    std::function<void(QKeyEvent*)> on_key_down;
    // The root was resized (the toast and the layers are already placed).
    std::function<void()> on_resized;

    // Puts the toast 72 below the top and 24 from the right edge at its own size.
    void place_toast();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void replace(QBoxLayout* layout, int index, QWidget*& slot, QWidget* w);
    void restack();

    QBoxLayout* body_ = nullptr;
    QBoxLayout* column_ = nullptr;
    QBoxLayout* content_row_ = nullptr;
    QBoxLayout* outer_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QWidget* top_bar_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* drawer_ = nullptr;
    QWidget* player_bar_ = nullptr;
    std::array<QWidget*, kLayerCount> layers_{};
};

}  // namespace larkhome::ui
