#pragma once
// Where the views of the sections, the player and the overlays come from. Each factory is
// defined beside the view it makes (a group's views/<group>.cpp or the view's own file). The
// frame (MainWindow) calls each factory once, owns the view from then on and syncs it on every
// frame while it is shown. Called on the UI thread only; a factory never fails.
#include "ui/frame/main_content.h"
#include "ui/view.h"

namespace larkhome::ui::views {

// Library (list pane and scroll area).
View* make_collection_header(const ViewEnv& env);
ContentView* make_resource_list(const ViewEnv& env);
ContentView* make_collections_grid(const ViewEnv& env);
ContentView* make_photos_grid(const ViewEnv& env);
// Folders view and settings page.
ContentView* make_folders_view(const ViewEnv& env);
ContentView* make_status_view(const ViewEnv& env);
// Bottom bar and right-hand drawer.
View* make_player_bar(const ViewEnv& env);
View* make_drawer(const ViewEnv& env);
// Full-window layers (stacked by the root in this order).
View* make_now_playing(const ViewEnv& env);
View* make_lightbox(const ViewEnv& env);
View* make_sign_in_dialog(const ViewEnv& env);
View* make_delete_account_dialog(const ViewEnv& env);

}  // namespace larkhome::ui::views
