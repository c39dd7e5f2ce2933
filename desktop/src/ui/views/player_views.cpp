// Player bar and now-playing view: the frame's views around the player widgets of
// ui/now_playing, bound to the window object through a weak reference.
#include "ui/now_playing/cover_cache.h"
#include "ui/now_playing/now_playing_view.h"
#include "ui/now_playing/player_bar.h"
#include "ui/views/views.h"

#include <QVBoxLayout>

namespace larkhome::ui::views {
namespace {

namespace np = now_playing;

// Holds one player widget and feeds it the frame.
template <class Inner>
class PlayerView : public View {
public:
    explicit PlayerView(const ViewEnv& env)
        : inner_(new Inner(np::bind_player_commands(env.app), covers_, this)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(inner_);
        setSizePolicy(inner_->sizePolicy());
    }
    void sync(const ViewContext& ctx) override;

private:
    // Each view decodes a cover once, when the track's cover changes.
    np::CoverCache covers_;
    Inner* inner_;
};

template <>
void PlayerView<np::PlayerBar>::sync(const ViewContext& ctx) {
    // The now-playing layer covers the bar; its record is brought up to date when it closes.
    if (ctx.app.now_playing_open()) return;
    inner_->sync({ctx.frame.snapshot, ctx.frame.is_zh, ctx.app.vinyl_angle(), ctx.app.lyrics_drawer_open()});
}

template <>
void PlayerView<np::NowPlayingView>::sync(const ViewContext& ctx) {
    inner_->sync({ctx.frame.snapshot, ctx.frame.is_zh, ctx.app.show_queue(), ctx.app.vinyl_angle(),
                  ctx.app.tonearm_angle()});
    if (ctx.frame.scroll_lyrics_to) inner_->scroll_lyrics_to(*ctx.frame.scroll_lyrics_to);
}

}  // namespace

View* make_player_bar(const ViewEnv& env) {
    auto* bar = new PlayerView<np::PlayerBar>(env);
    bar->setFixedHeight(80);
    return bar;
}

View* make_now_playing(const ViewEnv& env) { return new PlayerView<np::NowPlayingView>(env); }

}  // namespace larkhome::ui::views
