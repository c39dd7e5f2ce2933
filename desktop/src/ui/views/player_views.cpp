// Player bar and now-playing view. Stubs until the player views are built.
#include "ui/theme.h"
#include "ui/views/views.h"

namespace larkhome::ui::views {

View* make_player_bar(const ViewEnv&) {
    auto* bar = new StubView("player-bar");
    bar->setFixedHeight(80);
    bar->setAutoFillBackground(true);
    QPalette p = bar->palette();
    p.setColor(QPalette::Window, theme::rgb(theme::color::kSurface));
    bar->setPalette(p);
    return bar;
}

View* make_now_playing(const ViewEnv&) { return new StubView("now-playing-overlay"); }

}  // namespace larkhome::ui::views
