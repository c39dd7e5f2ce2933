#pragma once
// Counts, numbers and texts laid one after another in a byte string, in this
// machine's byte order: the search copies kept in the database. Each Take
// checks the bytes left before it reads or allocates, and false leaves the
// rest unread.
//
// The bytes may still be arriving while they are read (one thread reads them
// from the database, another unpacks what has come): with an `Arriving` set
// for the reading thread, each Take first waits for the bytes it reads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::database::packed {

// A buffer of known size filled from its start by one thread while others read it.
class Arriving {
public:
    explicit Arriving(const char* data) : data_(data) {}
    // The next `n` bytes are in place.
    void Add(std::size_t n) {
        state_.fetch_add(n, std::memory_order_release);
        state_.notify_all();
    }
    // No more bytes will come.
    void End() {
        state_.fetch_or(kEnded, std::memory_order_release);
        state_.notify_all();
    }
    // Waits until the bytes before `end` are in place; false when they never will be.
    bool WaitFor(const char* end) const {
        const auto want = static_cast<std::size_t>(end - data_);
        for (;;) {
            const std::size_t state = state_.load(std::memory_order_acquire);
            if ((state & ~kEnded) >= want) return true;
            if (state & kEnded) return false;
            state_.wait(state, std::memory_order_acquire);
        }
    }

private:
    static constexpr std::size_t kEnded = std::size_t{1} << 63;
    const char* data_;
    std::atomic<std::size_t> state_{0};  // the bytes in place, and kEnded once no more come
};

// The bytes this thread reads while they arrive (none: all are in place).
inline thread_local const Arriving* arriving = nullptr;

// `in` holds `n` bytes more, and they are in place.
inline bool Have(std::string_view in, std::size_t n) {
    return in.size() >= n && (!arriving || arriving->WaitFor(in.data() + n));
}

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
    if (!Have(in, sizeof n)) return false;
    std::memcpy(&n, in.data(), sizeof n);
    in.remove_prefix(sizeof n);
    return true;
}

inline bool TakeNumbers(std::string_view& in, std::vector<std::uint32_t>& v) {
    std::uint32_t n = 0;
    if (!TakeCount(in, n) || !Have(in, std::size_t{n} * sizeof(std::uint32_t))) return false;
    v.resize(n);
    if (n > 0) std::memcpy(v.data(), in.data(), std::size_t{n} * sizeof(std::uint32_t));
    in.remove_prefix(std::size_t{n} * sizeof(std::uint32_t));
    return true;
}

// The text stays in `in`'s bytes.
inline bool TakeText(std::string_view& in, std::string_view& text) {
    std::uint32_t n = 0;
    if (!TakeCount(in, n) || !Have(in, n)) return false;
    text = in.substr(0, n);
    in.remove_prefix(n);
    return true;
}

}  // namespace larkhome::server::database::packed
