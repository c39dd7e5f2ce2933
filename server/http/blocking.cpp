#include "http/blocking.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace larkhome::server::http {
namespace {
std::atomic<unsigned> g_size{0};
}

void SetBlockingPoolSize(unsigned threads) { g_size = threads; }

unsigned BlockingPoolSize() {
    unsigned n = g_size.load();
    if (n == 0) n = std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()));
    return n;
}

asio::thread_pool& BlockingPool() {
    // Never destroyed: the pool lives until the process ends, like the server.
    static auto* pool = new asio::thread_pool(BlockingPoolSize());
    return *pool;
}

}  // namespace larkhome::server::http
