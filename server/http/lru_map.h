#pragma once
// A map that holds at most a fixed number of entries and forgets the one
// used longest ago to make room: per-client state kept for strangers (sign-in
// failures, refusal log times) stays bounded however many addresses come.
//
// Not thread-safe: the owner locks around it.
#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace larkhome::server::http {

template <class Key, class Value>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // The entry for `key`, made from Value{} when absent (evicting the least
    // recently used one when full); marks it as just used.
    Value& operator[](const Key& key) {
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return it->second->second;
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, Value{});
        index_.emplace(key, order_.begin());
        return order_.front().second;
    }

    // The entry for `key` or nullptr; does not change the order.
    Value* Find(const Key& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }

    void Erase(const Key& key) {
        if (auto it = index_.find(key); it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
    }

    [[nodiscard]] std::size_t size() const { return index_.size(); }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    using Entries = std::list<std::pair<Key, Value>>;
    std::size_t capacity_;
    Entries order_;  // most recently used first
    std::unordered_map<Key, typename Entries::iterator> index_;
};

}  // namespace larkhome::server::http
