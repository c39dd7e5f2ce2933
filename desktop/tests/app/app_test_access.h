#pragma once
// Test-only access to LarkhomeApp's private state, for set-ups no action reaches: a library
// without a scan, a stale index, an error left from an earlier attempt, a request in flight.
// Tests that can drive the window through its actions do that instead; views never see this.
#include "app/larkhome_app.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::app {

struct LarkhomeAppTestAccess {
    // The library as a scan would leave it: the lists are rebuilt before the next frame.
    static void set_library(LarkhomeApp& a, std::vector<ResourceItem> items) {
        a.all_resources_ = std::move(items);
        a.list_dirty_ = true;
    }

    static ResourceList& all_resources(LarkhomeApp& a) { return a.all_resources_; }
    static bool& list_dirty(LarkhomeApp& a) { return a.list_dirty_; }
    static NavTab& nav_tab(LarkhomeApp& a) { return a.nav_tab_; }
    static std::uint32_t& photo_limit(LarkhomeApp& a) { return a.photo_limit_; }
    static std::vector<ResourceItem>& lightbox_items(LarkhomeApp& a) { return a.lightbox_items_; }
    static std::optional<std::size_t>& lightbox_index(LarkhomeApp& a) { return a.lightbox_index_; }
    static std::optional<Toast>& toast(LarkhomeApp& a) { return a.toast_; }
    static float& tonearm_angle(LarkhomeApp& a) { return a.tonearm_angle_; }
    static std::optional<std::size_t>& active_lyric_line(LarkhomeApp& a) { return a.active_lyric_line_; }
    static AppConfig& app_config(LarkhomeApp& a) { return a.app_config_; }
    static std::optional<std::string>& auth_error(LarkhomeApp& a) { return a.auth_error_; }
    static std::optional<std::string>& delete_error(LarkhomeApp& a) { return a.delete_error_; }
    static bool& auth_busy(LarkhomeApp& a) { return a.auth_busy_; }
};

namespace test {

// Types `text` into the field in place of what it held, as the field's widget would.
inline void type_into(LarkhomeApp& a, TextField field, std::string_view text) {
    TextInputModel& model = a.text_field(field);
    model.clear();
    model.replace_text_in_range(std::nullopt, text);
}

}  // namespace test

}  // namespace larkhome::app
