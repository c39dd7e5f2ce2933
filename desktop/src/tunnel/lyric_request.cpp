#include "tunnel/lyric_request.h"

#include "larkhome/common/utf8.h"
#include "media.h"
#include "sandbox.h"
#include "tunnel/replies.h"
#include "tunnel/runtime.h"

namespace larkhome::tunnel {

asio::awaitable<void> handle_lyric_request(TunnelMessage request, std::shared_ptr<SandboxManager> sandbox,
                                           OutSender sender, asio::any_io_executor blocking) {
    std::string lyric;
    if (auto allowed = sandbox->is_path_allowed(request.path)) {
        try {
            auto op = run_blocking(blocking, [sandbox, path = allowed.value()] {
                // Every side file passes the read check too: a link next to a song must not
                // lead out of the shared folders.
                return media::find_and_convert_lyric(path, sandbox->lyric_reader());
            });
            lyric = co_await std::move(op);
        } catch (const std::exception&) {
            lyric.clear();
        }
    }
    TunnelMessage message = reply(tunnel_type::kLyricResponse, request.request_id);
    json::Json payload = json::Json::object();
    payload["lyric"] = utf8::lossy(lyric);
    message.payload = std::move(payload);
    sender.send(std::move(message));
}

}  // namespace larkhome::tunnel
