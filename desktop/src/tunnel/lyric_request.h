#pragma once
// Serves one "lyric_request" with one "lyric_response": the song's side lyric file, every
// candidate passing the sandbox's read check, looked up on the blocking pool.
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/out_sender.h"

#include <memory>

namespace larkhome {
class SandboxManager;
}

namespace larkhome::tunnel {

// Runs on a worker; always answers (an empty lyric when none can be read).
asio::awaitable<void> handle_lyric_request(TunnelMessage request, std::shared_ptr<SandboxManager> sandbox,
                                           OutSender sender, asio::any_io_executor blocking);

}  // namespace larkhome::tunnel
