#pragma once
// A real LarkhomeApp for the library view tests and the bench, on the controller's fakes: a
// host that records redraws and the reveal/open calls (no real opener is ever started), an
// engine whose commands the test drains, a fixed clock and no settings file. The library is
// whatever the test puts into `all_resources`.
#include "app/app_fakes.h"
#include "app/frame.h"
#include "ui/icons.h"
#include "ui/kit/scroll_pane.h"
#include "ui/view.h"

#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace larkhome::ui::testing {

struct ViewsTestApp {
    app::test::AppFixture fx;
    app::test::FakeHost& host = fx.host;
    std::shared_ptr<app::LarkhomeApp> app;

    explicit ViewsTestApp(const char* language = "en") {
        install_icon_source();
        AppConfig config;
        config.language = language;
        app = fx.make(config);
    }

    // Replaces the library with `items` and rebuilds the view lists for the current section.
    void set_library(std::vector<ResourceItem> items) {
        app::LarkhomeAppTestAccess::set_library(*app, std::move(items));
        app->rebuild_lists_if_dirty();
    }
    void show(app::NavTab tab, std::optional<std::string> collection = std::nullopt) {
        app->select_nav_tab(tab);
        if (collection) {
            app->browse_collection(*collection);
        } else {
            app->leave_collection();
        }
        app->rebuild_lists_if_dirty();
    }
    // One render pass: the frame the views are synced with.
    app::Frame frame() { return app::prepare_frame(*app); }

    // The engine commands sent since the last call, oldest first ("play_queue 2 1": two items
    // from index 1); the items of the last play_queue are in `queued()`.
    std::vector<std::string> take_engine_calls() {
        std::vector<std::string> calls = std::move(fx.audio->calls);
        fx.audio->calls.clear();
        return calls;
    }
    [[nodiscard]] const std::vector<ResourceItem>& queued() const { return fx.audio->queued; }
    audio::AudioSnapshot& playback_state() { return fx.audio->snap; }

    [[nodiscard]] std::filesystem::path home() const { return fx.dir.path(); }
    // A file in the test's folder that exists, so the open and reveal actions go ahead.
    [[nodiscard]] std::string touch(const std::string& name) const {
        std::string path = (home() / name).string();
        // Nothing was written, so closing cannot lose data; a file that is not there shows in the test.
        if (std::FILE* f = std::fopen(path.c_str(), "w")) (void)std::fclose(f);
        return path;
    }
};

// Puts `view` into `pane` as the window does: a column with the content margins, the view at
// the top, at the window's content size.
inline void place_in_pane(kit::ScrollPane& pane, QWidget* view) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->addWidget(view);
    column->addStretch();
    pane.setWidget(content);
    pane.resize(984, 640);
}

// A resource with a well-formed id ("res_" and 32 hex digits built from `n`).
inline ResourceItem resource(int n, std::string name, std::string folder, std::string type,
                             std::string path = {}) {
    char id[40];
    (void)std::snprintf(id, sizeof id, "res_%032x", n);  // 36 characters: it always fits
    ResourceItem r;
    r.id = id;
    r.name = std::move(name);
    r.folder = std::move(folder);
    r.type = std::move(type);
    r.path = path.empty() ? "/nonexistent/" + r.name : std::move(path);
    r.size = 1024u * 1024u * static_cast<unsigned>(n + 1);
    return r;
}

}  // namespace larkhome::ui::testing
