// Library views: collection header, resource list, collections grid, photos grid, lightbox.
// Stubs until the library views are built.
#include "app/resource_filter.h"
#include "ui/views/views.h"

namespace larkhome::ui::views {

namespace {

// The grid shows a collection for every folder with at least one item passing the search.
class StubCollectionsGrid : public StubContentView {
public:
    StubCollectionsGrid() : StubContentView("collections-grid") {}
    bool has_content(const ViewContext& ctx) const override {
        const std::string q = app::ascii_lower(ctx.app.search_query);
        for (const ResourceItem& item : ctx.app.all_resources)
            if (q.empty() || app::ascii_lower(item.name).find(q) != std::string::npos ||
                app::ascii_lower(item.folder).find(q) != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace

View* make_collection_header(const ViewEnv&) { return new StubView("collection-header"); }
ContentView* make_resource_list(const ViewEnv&) { return new StubContentView("resource-uniform-list"); }
ContentView* make_collections_grid(const ViewEnv&) { return new StubCollectionsGrid; }
ContentView* make_photos_grid(const ViewEnv&) { return new StubContentView("photos-grid"); }
View* make_lightbox(const ViewEnv&) { return new StubView("photo-lightbox-overlay"); }

}  // namespace larkhome::ui::views
