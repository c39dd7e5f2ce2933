#pragma once
// The folders view "folders-view" (section Folders): the sandbox card with its root and four
// upload folders ("open-sb-{i}" opens one in the file manager), and the shared-folder card
// with the allowlist from the settings ("open-ext-{i}", "rm-ext-{i}") and "btn-folders-add".
// It is never replaced by the empty state; rows follow the current list on every frame.
#include "ui/frame/main_content.h"

#include <string>
#include <vector>

namespace larkhome::ui {
namespace kit {
class Box;
class Chip;
class TextLine;
}  // namespace kit
namespace views {
class WrapText;
}

// What a path shows: its bytes with every sequence that is not UTF-8 as U+FFFD.
QString path_display_text(const std::string& bytes);

class FoldersView : public ContentView {
    Q_OBJECT
public:
    explicit FoldersView(ViewEnv env, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;
    [[nodiscard]] bool has_content(const ViewContext&) const override { return true; }

private:
    struct SandboxRow {
        kit::TextLine* label;
        views::WrapText* path;
        kit::Chip* open;
        std::string shown_path;
    };
    void build_sandbox_card(kit::Box* card);
    void build_shared_card(kit::Box* card);
    void sync_shared_rows(const ViewContext& ctx);

    ViewEnv env_;
    kit::TextLine* sandbox_title_;
    views::WrapText* sandbox_body_;
    std::vector<SandboxRow> sandbox_rows_;
    kit::TextLine* shared_title_;
    kit::Chip* add_;
    views::WrapText* hint_;
    kit::Box* shared_card_;
    std::vector<kit::Box*> shared_rows_;
    std::vector<std::string> shown_folders_;
    std::vector<std::string> shown_unreachable_;
    bool shown_zh_ = false;
};

}  // namespace larkhome::ui
