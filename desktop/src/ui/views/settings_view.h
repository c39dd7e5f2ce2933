#pragma once
// The settings and relay status page "status-view" (section Status): five cards — interface
// language, privacy, account (copy the account id, sign in, sign out, delete the account),
// reverse tunnel status (start the local relay, reconnect, status metrics, diagnostics) and
// the keyboard shortcuts. It keeps nothing between frames besides its widgets.
#include "ui/frame/main_content.h"

#include <array>
#include <optional>

namespace larkhome::ui {
namespace kit {
class Box;
class Chip;
class TextLine;
}  // namespace kit
namespace views {
class WrapText;
}
class LangSwitcher;

// Which parts of the account and relay cards a frame shows.
struct StatusViewShape {
    bool signed_in = false;             // the stored token is not empty
    bool account_id_row = false;        // signed in and account_uid not empty
    bool start_local_server = false;    // loopback server address, not connected, not known to run
    bool diagnostics = false;           // last_error not empty
    bool local_server_running = false;  // loopback server address, not connected, the relay answers
};
// `local_running`: whether the local relay answered when last asked (none: not known).
StatusViewShape status_view_shape(const AppConfig& config, const tunnel::TunnelStats& stats,
                                  std::optional<bool> local_running = std::nullopt);
// The stats the metrics line shows: signed out, without the last heartbeat and latency.
tunnel::TunnelStats shown_stats(const tunnel::TunnelStats& stats, const StatusViewShape& shape);

class StatusView : public ContentView {
    Q_OBJECT
public:
    explicit StatusView(ViewEnv env, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;
    [[nodiscard]] bool has_content(const ViewContext&) const override { return true; }

private:
    kit::Box* language_card();
    kit::Box* privacy_card();
    kit::Box* account_card();
    kit::Box* relay_card();
    kit::Box* shortcuts_card();
    void sync_account(const ViewContext& ctx, const StatusViewShape& shape);
    void sync_relay(const ViewContext& ctx, const StatusViewShape& shape);

    ViewEnv env_;
    kit::TextLine* language_title_;
    views::WrapText* language_body_;
    LangSwitcher* lang_;
    kit::TextLine* privacy_title_;
    kit::Chip* privacy_badge_;
    views::WrapText* privacy_body_;
    views::WrapText* account_title_;
    QWidget* id_row_;
    kit::Chip* id_chip_;
    kit::Chip* copy_;
    views::WrapText* device_line_;
    kit::Chip* open_auth_;
    kit::Chip* logout_;
    kit::Chip* delete_;
    kit::TextLine* relay_title_;
    kit::Chip* start_server_;
    kit::Chip* server_running_;
    kit::Chip* reconnect_;
    views::WrapText* metrics_;
    kit::Box* diagnostics_box_;
    views::WrapText* diagnostics_;
    views::WrapText* footer_;
    kit::TextLine* shortcuts_title_;
    std::array<kit::TextLine*, 6> shortcut_text_{};
};

}  // namespace larkhome::ui
