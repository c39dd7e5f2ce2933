#pragma once
// One card of the library list: kind icon, name, folder and size, a reveal button and an action
// button that depends on the kind of file. The virtual list keeps a few of these and binds them
// to items as they scroll into view; each bind captures what its buttons act on.
#include "app/resource_view.h"
#include "larkhome/common/resource_item.h"
#include "ui/kit/box.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::app {
class LarkhomeApp;
}

namespace larkhome::ui::kit {
class IconView;
class Pressable;
class TextLine;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::views {

using SharedItems = std::shared_ptr<const app::ResourceView>;

// What one bind of a row shows and acts on, taken from one render.
struct RowBinding {
    ResourceItem item;
    SharedItems audio;   // the view's audio list (play queue of an audio row)
    SharedItems images;  // the view's image list (lightbox of an image row)
    std::optional<std::string> current_id;
    bool playing = false;
    bool is_zh = false;
};

class LibraryRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 74;
    // Room the name column keeps before the reveal button gives up its label (its icon and a
    // tool tip stay): the buttons never shrink, and a name cut to a few letters helps no one.
    static constexpr int kMinNameRoom = 120;

    LibraryRow(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent = nullptr);
    void bind(RowBinding binding);
    [[nodiscard]] const RowBinding& binding() const { return binding_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Shows the reveal button's label only when the row has room for it.
    void fit_buttons(int width);
    void press_reveal();
    void press_action();

    std::weak_ptr<app::LarkhomeApp> app_;
    RowBinding binding_;
    kit::Box* card_;
    kit::Box* icon_box_;
    kit::IconView* kind_icon_;
    kit::TextLine* name_;
    kit::TextLine* folder_;
    kit::TextLine* size_;
    kit::Pressable* reveal_;
    kit::TextLine* reveal_label_;
    kit::Pressable* action_;
    kit::IconView* action_icon_;
    kit::TextLine* action_label_;
};

}  // namespace larkhome::ui::views
