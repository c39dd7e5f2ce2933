/*
 * Sizes the default blocking pool; an unknown core count (0) still gives 8.
 */
#include "http/blocking.h"

#include <algorithm>
#include <thread>

namespace larkhome::server::http {

unsigned DefaultBlockingPoolSize() {
    return std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace larkhome::server::http
