// Library views: collection header, resource list, collections grid, photos grid, lightbox.
// The photos grid and the lightbox share one picture loader, owned by the host.
#include "ui/kit/image_loader.h"
#include "ui/qt_host.h"
#include "ui/views/collections_view.h"
#include "ui/views/library_header.h"
#include "ui/views/library_list_view.h"
#include "ui/views/lightbox_view.h"
#include "ui/views/photos_view.h"
#include "ui/views/views.h"

#include <QPointer>

namespace larkhome::ui::views {

namespace {

// The one picture loader of the window: a child of the host, so it outlives every view.
kit::ImageLoader* image_loader(const ViewEnv& env) {
    if (!env.host) return nullptr;
    if (auto* loader = env.host->findChild<kit::ImageLoader*>()) return loader;
    auto* loader = new kit::ImageLoader(kit::ImageLoader::Options{}, env.host);
    loader->setObjectName(QStringLiteral("image-loader"));
    return loader;
}

}  // namespace

View* make_collection_header(const ViewEnv& env) {
    QtHost* host = env.host;
    return new LibraryHeader(env.app, [host] {
        if (host) host->scroll_list_to_top();
    });
}

ContentView* make_resource_list(const ViewEnv& env) {
    auto* view = new LibraryListView(env.app);
    if (env.host)
        env.host->set_list_scroller([v = QPointer<LibraryListView>(view)] {
            if (v) v->scroll_to_top();
        });
    return view;
}

ContentView* make_collections_grid(const ViewEnv& env) {
    QtHost* host = env.host;
    return new CollectionsView(env.app, [host] {
        if (host) host->scroll_main_to_top();
    });
}

ContentView* make_photos_grid(const ViewEnv& env) { return new PhotosView(env.app, image_loader(env)); }

View* make_lightbox(const ViewEnv& env) { return new LightboxView(env.app, image_loader(env)); }

}  // namespace larkhome::ui::views
