#pragma once
// Paging of the photos grid and the lightbox title, apart from widgets.
#include <cstddef>
#include <string>

namespace larkhome::ui::views {

struct PhotoPage {
    std::size_t shown = 0;      // tiles built: the first `shown` photos
    std::size_t remaining = 0;  // photos behind the load-more button (0: no button)
};
PhotoPage photo_page(std::size_t total, std::size_t photo_limit);

// "加载更多照片 (还有 {} 张)" / "Load more photos ({} remaining)".
std::string load_more_text(bool is_zh, std::size_t remaining);

// "{} ({}/{})": the photo's name, its 1-based position and the count.
std::string lightbox_title(const std::string& name, std::size_t index, std::size_t n);

}  // namespace larkhome::ui::views
