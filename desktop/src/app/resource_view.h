#pragma once
// A read-only list of catalogue records picked by position: what the window's cached lists
// (the filtered list, its audio and its images) are. It keeps the catalogue alive and holds
// only positions, so building one never copies a record.
#include "app/resource_list.h"

#include <cstddef>
#include <iterator>
#include <vector>

namespace larkhome::app {

class ResourceView {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ResourceItem;
        using difference_type = std::ptrdiff_t;
        using pointer = const ResourceItem*;
        using reference = const ResourceItem&;

        Iterator() = default;
        Iterator(const ResourceView* view, std::size_t i) : view_(view), i_(i) {}
        reference operator*() const { return (*view_)[i_]; }
        pointer operator->() const { return &(*view_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++i_;
            return before;
        }
        bool operator==(const Iterator& other) const { return i_ == other.i_ && view_ == other.view_; }

    private:
        const ResourceView* view_ = nullptr;
        std::size_t i_ = 0;
    };

    // The empty list.
    ResourceView() = default;
    // `rows` are positions in `all`, each below all.size().
    ResourceView(ResourceList all, std::vector<std::size_t> rows)
        : all_(std::move(all)), rows_(std::move(rows)) {}

    [[nodiscard]] std::size_t size() const { return rows_.size(); }
    [[nodiscard]] bool empty() const { return rows_.empty(); }
    const ResourceItem& operator[](std::size_t i) const { return all_[rows_[i]]; }
    // Position in the catalogue of the i-th record.
    [[nodiscard]] std::size_t row(std::size_t i) const { return rows_[i]; }
    [[nodiscard]] Iterator begin() const { return {this, 0}; }
    [[nodiscard]] Iterator end() const { return {this, rows_.size()}; }

    // Copies of the records, for whoever keeps a list of its own (play queue, lightbox).
    [[nodiscard]] std::vector<ResourceItem> to_vector() const;

private:
    ResourceList all_;
    std::vector<std::size_t> rows_;
};

}  // namespace larkhome::app
