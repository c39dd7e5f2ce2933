/*
 * Keeps the tunnel up by looping over one session at a time until a shutdown command or a closed
 * inbox ends it. Each pass makes sure there are credentials, starts a local relay if needed,
 * connects, and lets the session's exit kind decide what follows: stop, retry at once, wait for a
 * new login, or pause. Between sessions wait_for_command reads the inbox, so commands still take
 * effect then. The reconnect count lives in the shared stats and drives both the text shown and
 * the length of the pause.
 */
#include "larkhome/common/log.h"
#include "tunnel/replies.h"
#include "larkhome/common/utf8.h"
#include "tunnel/runtime.h"
#include "tunnel/session.h"

namespace larkhome::tunnel {

namespace {

// Whitespace alone counts as missing.
bool blank(const std::string& text) { return utf8::trim(text).empty(); }

// New credentials start a fresh series: a count of zero brings back the first-connection message
// and the short pauses.
void reset_attempts(SharedStats& stats) {
    stats.modify([](TunnelStats& s) {
        s.reconnect_attempts = 0;
        s.last_error.clear();
    });
}

enum class WaitKind { SignIn, AuthExpired, Pause };
enum class WaitResult { Again, Stop };

// Waits for a command (for the pause: at most `pause`) and applies it.
asio::awaitable<WaitResult> wait_for_command(WaitKind kind, std::chrono::milliseconds pause,
                                             Credentials& credentials, SessionEnv& env) {
    // Fixed once, so that skipped events cannot stretch the pause: each pass waits only for what
    // is left of it. The other kinds pass zero and never look at it.
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (;;) {
        TunnelInput input;
        QueueStatus status;
        if (kind == WaitKind::Pause) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) co_return WaitResult::Again;
            status = co_await env.inbox->pop_for(input, deadline - now);
        } else {
            status = co_await env.inbox->pop_for(input, TunnelInbox::Duration::max());
        }
        if (status == QueueStatus::Timeout) co_return WaitResult::Again;
        if (status == QueueStatus::Closed) co_return WaitResult::Stop;
        auto* command = std::get_if<TunnelCommand>(&input.value);
        if (!command) continue;  // an event of a session that is gone
        if (std::holds_alternative<TunnelCommand::Shutdown>(command->value)) co_return WaitResult::Stop;
        if (auto* update = std::get_if<TunnelCommand::UpdateCredentials>(&command->value)) {
            credentials = std::move(update->credentials);
            reset_attempts(*env.stats);
            co_return WaitResult::Again;
        }
        if (std::holds_alternative<TunnelCommand::ReconnectNow>(command->value)) co_return WaitResult::Again;
        // The last alternative handled: std::get throws on any other, so a new kind of command
        // needs its own branch above.
        auto& sync = std::get<TunnelCommand::SyncResources>(command->value);
        env.shared_index->replace(std::move(sync.items));
        // A new resource list does not mend a rejected login, so that wait goes on with the index
        // updated. A pause is cut short instead, and a sign-in wait returns to the credentials
        // check, which waits again if they are still blank.
        if (kind != WaitKind::AuthExpired) co_return WaitResult::Again;
    }
}

}  // namespace

// Replaces all four fields in one step and leaves the reconnect count alone, so a caller starting
// a new series must reset that separately.
void update_stats(SharedStats& stats, bool connected, const char* status, std::string message,
                  std::string last_error) {
    stats.modify([&](TunnelStats& s) {
        s.connected = connected;
        s.status = status;
        s.message = std::move(message);
        s.last_error = std::move(last_error);
    });
}

// The count is the one before the current failure: 0 to 3 give the short pause, so four failures
// in a row retry quickly and the fifth, arriving with 4, waits long.
std::chrono::milliseconds reconnect_pause(const TunnelTimings& timings, std::uint32_t attempts_before,
                                          bool long_pause) {
    return (attempts_before > 3 || long_pause) ? timings.long_pause : timings.short_pause;
}

// Matches on message text, in English or Chinese, so rewording those errors elsewhere changes
// which pause is chosen.
bool is_refused_or_timeout(const std::string& reason) {
    return reason.find("Connection refused") != std::string::npos ||
           reason.find("连接被拒绝") != std::string::npos || reason.find("连接超时") != std::string::npos;
}

asio::awaitable<void> run_tunnel_supervisor(Credentials credentials, SessionEnv env, LocalRelay local_relay) {
    for (;;) {
        // 1. Credentials.
        if (blank(credentials.token) || blank(credentials.server_url)) {
            update_stats(*env.stats, false, kStatusOffline, "等待登录账号", "");
            auto wait = wait_for_command(WaitKind::SignIn, {}, credentials, env);
            if (co_await std::move(wait) == WaitResult::Stop) co_return;
            continue;
        }

        // 2. A loopback relay that does not answer is started first.
        std::optional<std::pair<std::string, std::uint16_t>> local;
        if (local_relay.is_local) local = local_relay.is_local(credentials.server_url);
        // Both hooks are optional: without is_local no address is set and this step is skipped.
        if (local && local_relay.is_reachable && !local_relay.is_reachable(local->first, local->second)) {
            update_stats(*env.stats, false, kStatusReconnecting, "正在启动本地服务...", "");
            std::string failure;
            try {
                auto start = run_blocking(env.runtime->blocking(),
                                          [relay = local_relay, url = credentials.server_url] {
                                              // Runs on the blocking pool with its own copies of
                                              // the relay and the URL. Only ok() is checked
                                              // afterwards; the bool inside is ignored.
                                              return std::optional<Result<bool>>(relay.ensure_running(url));
                                          });
                auto started = co_await std::move(start);
                if (!started->ok()) failure = started->error();
            } catch (const std::exception& e) {
                failure = std::string("启动本地服务任务异常: ") + e.what();
            }
            // A failed start does not end the pass: the connection is still tried, and its outcome
            // decides the pause.
            if (!failure.empty()) {
                logger()->warn("⚠️ 自动启动本地服务失败: {}", failure);
                update_stats(*env.stats, false, kStatusReconnecting, "本地服务未启动", failure);
            }
        }

        // 3. Connect. A retry keeps the last error on show. Every change to the record is made
        // in one step, so a reader never sees the count without its error.
        std::uint32_t n = 0;
        env.stats->modify([&](TunnelStats& s) {
            n = s.reconnect_attempts;
            s.connected = false;
            s.status = kStatusReconnecting;
            if (n == 0) {
                s.message = "正在连接中继服务...";
                s.last_error.clear();
            } else {
                s.message = "重连中 (第 " + std::to_string(n) + " 次)...";
            }
        });

        // 4. One session.
        auto serve = connect_and_serve(credentials, env);
        SessionExit exit = co_await std::move(serve);

        // 5. Its outcome.
        switch (exit.kind) {
            case SessionExit::Kind::Shutdown: co_return;
            // Goes round again without a pause and without touching the count here.
            case SessionExit::Kind::Reconnect: continue;
            case SessionExit::Kind::UpdateCredentials:
                credentials = std::move(exit.credentials);
                reset_attempts(*env.stats);
                continue;
            case SessionExit::Kind::AuthFailed: {
                logger()->warn("🔐 鉴权已过期或无效，等待重新登录: {}", exit.reason);
                update_stats(*env.stats, false, kStatusAuthExpired, "登录已失效，请重新登录", exit.reason);
                auto wait = wait_for_command(WaitKind::AuthExpired, {}, credentials, env);
                if (co_await std::move(wait) == WaitResult::Stop) co_return;
                continue;
            }
            case SessionExit::Kind::Disconnected: {
                logger()->warn("⚠️ 隧道断开: {}", exit.reason);
                // For a local relay, a refused or timed-out connection takes the long pause from
                // the first failure on, whatever the count.
                const bool long_pause = local.has_value() && is_refused_or_timeout(exit.reason);
                env.stats->modify([&](TunnelStats& s) {
                    const std::uint32_t m = ++s.reconnect_attempts;
                    s.connected = false;
                    s.status = kStatusReconnecting;
                    s.message = long_pause ? "本地服务未启动" : "重连中 (第 " + std::to_string(m) + " 次)...";
                    s.last_error = exit.reason;
                });
                // Uses n, read before the session began, while the message above shows the count
                // after this failure.
                const auto pause = reconnect_pause(env.timings, n, long_pause);
                auto wait = wait_for_command(WaitKind::Pause, pause, credentials, env);
                if (co_await std::move(wait) == WaitResult::Stop) co_return;
                continue;
            }
        }
    }
}

}  // namespace larkhome::tunnel
