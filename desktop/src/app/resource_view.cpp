/*
 * Turns a view's row positions back into full records, in the view's order.
 */
#include "app/resource_view.h"

namespace larkhome::app {

std::vector<ResourceItem> ResourceView::to_vector() const {
    std::vector<ResourceItem> out;
    out.reserve(rows_.size());
    for (std::size_t row : rows_) out.push_back(all_[row]);
    return out;
}

}  // namespace larkhome::app
