#pragma once
// The empty-state panel: folder icon, "No Shared Media Yet", the hint, and the add-folder pill
// "empty-add-folder" (the same action as the top bar's button).
#include "ui/view.h"

namespace larkhome::ui {

namespace kit {
class Chip;
class TextLine;
}  // namespace kit

class EmptyState : public View {
    Q_OBJECT
public:
    explicit EmptyState(const ViewEnv& env, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

private:
    kit::TextLine* title_;
    kit::TextLine* body_;
    kit::Chip* button_;
};

}  // namespace larkhome::ui
