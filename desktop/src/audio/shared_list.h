#pragma once
// A shared, immutable list: copying it copies one reference, never the items.
// The playback snapshot keeps its queue and lyrics this way, so the window's
// copy of the snapshot on every frame costs the same for 5 tracks or 5,000.
// The items are never changed in place: every write builds a new list, so a
// reader holding a copy keeps a consistent list for as long as it holds it.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace larkhome::audio {

template <class T>
class SharedList {
public:
    SharedList() = default;
    SharedList(std::vector<T> items)  // NOLINT: a list is made from its items
        : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

    SharedList& operator=(std::vector<T> items) { return *this = SharedList(std::move(items)); }
    SharedList& operator=(std::initializer_list<T> items) { return *this = SharedList(items); }

    // The items; an empty list when none were ever set.
    [[nodiscard]] const std::vector<T>& items() const { return items_ ? *items_ : no_items(); }
    operator const std::vector<T>&() const { return items(); }  // NOLINT: reads as the list

    [[nodiscard]] std::size_t size() const { return items().size(); }
    [[nodiscard]] bool empty() const { return items().empty(); }
    const T& operator[](std::size_t i) const { return items()[i]; }
    [[nodiscard]] const T& front() const { return items().front(); }
    [[nodiscard]] const T& back() const { return items().back(); }
    [[nodiscard]] auto begin() const { return items().begin(); }
    [[nodiscard]] auto end() const { return items().end(); }

    // True when both hold the very same list (a cheap "nothing changed" test).
    [[nodiscard]] bool same_list(const SharedList& other) const { return items_ == other.items_; }

    // Writers' conveniences; each makes a new list and leaves copies untouched.
    void clear() { items_.reset(); }
    void push_back(T item) {
        std::vector<T> next = items();
        next.push_back(std::move(item));
        *this = std::move(next);
    }

    friend bool operator==(const SharedList& a, const SharedList& b) {
        return a.same_list(b) || a.items() == b.items();
    }
    friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.items() == b; }

private:
    static const std::vector<T>& no_items() {
        static const std::vector<T> none;
        return none;
    }

    std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace larkhome::audio
