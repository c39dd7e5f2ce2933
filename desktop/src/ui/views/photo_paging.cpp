/*
 * Works out photo counts and the texts that report them.
 */
#include "ui/views/photo_paging.h"

#include <algorithm>

namespace larkhome::ui::views {

PhotoPage photo_page(std::size_t total, std::size_t photo_limit) {
    // With a limit of 60, 130 photos give 60 shown and 70 left; 40 give 40 and 0, so the
    // subtraction cannot wrap.
    const std::size_t shown = std::min(total, photo_limit);
    return {shown, total - shown};
}

std::string load_more_text(bool is_zh, std::size_t remaining) {
    const std::string n = std::to_string(remaining);
    return is_zh ? "加载更多照片 (还有 " + n + " 张)" : "Load more photos (" + n + " remaining)";
}

std::string lightbox_title(const std::string& name, std::size_t index, std::size_t n) {
    // The index counts from 0: index 0 of 3 reads "(1/3)".
    return name + " (" + std::to_string(index + 1) + "/" + std::to_string(n) + ")";
}

}  // namespace larkhome::ui::views
