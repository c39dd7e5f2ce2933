#pragma once
// Both programs hold one descriptor per connection or relayed file: at start they take all the
// open files the system allows them, instead of the small soft limit a desktop session gives.
#include <cstdint>

namespace larkhome {

// Raises the soft open-file limit to the hard one. Returns the limit now in force (0 when it
// cannot be read). Call once from main; never throws.
std::uint64_t raise_open_file_limit();

}  // namespace larkhome
