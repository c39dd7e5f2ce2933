#pragma once
// Internal to LarkhomeApp's action files: the background job with its result applied on the UI
// thread while the window object lives.
#include "app/larkhome_app.h"

#include <exception>
#include <utility>

namespace larkhome::app {

template <class T>
void LarkhomeApp::run_job(std::function<T()> work, std::function<void(LarkhomeApp&, T)> apply) {
    std::weak_ptr<LarkhomeApp> weak = weak_from_this();
    host().run_background([work = std::move(work), apply = std::move(apply), weak]() {
        auto result = std::make_shared<T>(work());
        return AppHost::ApplyStep([weak, apply, result]() {
            if (auto self = weak.lock()) apply(*self, std::move(*result));
        });
    });
}

// Runs a call that reports failures as texts, turning an escaping exception into one more text.
template <class R, class F>
R guarded(F&& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        return Error{e.what()};
    } catch (...) {
        return Error{"unexpected failure"};
    }
}

}  // namespace larkhome::app
