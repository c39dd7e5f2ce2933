#pragma once
// Counts, numbers and texts laid one after another in a byte string, in this
// machine's byte order: the search copies kept in the database. Each Take
// checks the bytes left before it reads or allocates, and false leaves the
// rest unread.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::database::packed {

inline void PutCount(std::string& out, std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

inline void PutNumbers(std::string& out, const std::vector<std::uint32_t>& v) {
    PutCount(out, v.size());
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(std::uint32_t));
}

inline void PutText(std::string& out, std::string_view text) {
    PutCount(out, text.size());
    out.append(text);
}

inline bool TakeCount(std::string_view& in, std::uint32_t& n) {
    if (in.size() < sizeof n) return false;
    std::memcpy(&n, in.data(), sizeof n);
    in.remove_prefix(sizeof n);
    return true;
}

inline bool TakeNumbers(std::string_view& in, std::vector<std::uint32_t>& v) {
    std::uint32_t n = 0;
    if (!TakeCount(in, n) || in.size() / sizeof(std::uint32_t) < n) return false;
    v.resize(n);
    if (n > 0) std::memcpy(v.data(), in.data(), std::size_t{n} * sizeof(std::uint32_t));
    in.remove_prefix(std::size_t{n} * sizeof(std::uint32_t));
    return true;
}

// The text stays in `in`'s bytes.
inline bool TakeText(std::string_view& in, std::string_view& text) {
    std::uint32_t n = 0;
    if (!TakeCount(in, n) || in.size() < n) return false;
    text = in.substr(0, n);
    in.remove_prefix(n);
    return true;
}

}  // namespace larkhome::server::database::packed
