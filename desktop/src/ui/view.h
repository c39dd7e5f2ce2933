#pragma once
// What every view of the window gets: the frame prepared by the render pass with the window
// object (read-only while it syncs), and at construction the environment its handlers use (a
// weak reference to the window object, whose actions are the only way a press changes its
// state, and the host). A view is a persistent widget whose sync() changes only
// what changed since the last frame.
#include "app/frame.h"
#include "app/larkhome_app.h"

#include <QWidget>

#include <memory>

namespace larkhome::ui {

class QtHost;

struct ViewContext {
    const app::LarkhomeApp& app;
    const app::Frame& frame;
};

struct ViewEnv {
    std::weak_ptr<app::LarkhomeApp> app;
    QtHost* host = nullptr;

    // Runs `f` on the window object when it still exists (handlers never keep it alive).
    template <class F>
    void with_app(F&& f) const {
        if (auto a = app.lock()) f(*a);
    }
};

class View : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void sync(const ViewContext& ctx) = 0;
};

}  // namespace larkhome::ui
