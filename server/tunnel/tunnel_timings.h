#pragma once
// Limits of a desktop's tunnel and of the requests relayed over it. The built
// values are the defaults; the configuration record (config.h) may change them.
#include <chrono>
#include <cstddef>

namespace larkhome::server::tunnel {

struct TunnelTimings {
    std::chrono::milliseconds write_timeout{10'000};   // one message written to the desktop
    std::chrono::milliseconds queue_full_wait{3'000};  // read loop waiting for room in a reply queue
    std::chrono::milliseconds stream_idle{30'000};     // stream: silence from the desktop
    std::chrono::milliseconds lyric_wait{5'000};       // lyric answer
    std::chrono::milliseconds upload_answer{30'000};   // upload: answer after the end
    std::size_t read_limit = 64 * 1024 * 1024;         // largest message a desktop may send
    std::size_t reply_queue_capacity = 256;            // messages waiting for one relayed request
    std::size_t reply_budget = 64 * 1024 * 1024;  // desktops' answers held for phones, all requests together
    std::size_t stream_window = 8 * 1024 * 1024;  // how far a stream's desktop may run ahead of its phone
};

}  // namespace larkhome::server::tunnel
