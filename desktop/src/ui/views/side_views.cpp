// Drawer, folders view, settings page and the two account dialogs. Stubs until they are built.
#include "ui/views/views.h"

namespace larkhome::ui::views {

ContentView* make_folders_view(const ViewEnv&) { return new StubContentView("folders-view"); }
ContentView* make_status_view(const ViewEnv&) { return new StubContentView("status-view"); }
View* make_drawer(const ViewEnv&) { return new StubView("lyrics-drawer"); }
View* make_sign_in_dialog(const ViewEnv&) { return new StubView("auth-modal-backdrop"); }
View* make_delete_account_dialog(const ViewEnv&) { return new StubView("delete-account-overlay"); }

}  // namespace larkhome::ui::views
