#pragma once
// The language switcher: two pills "{prefix}-lang-en" and "{prefix}-lang-zh" in a grey
// container. Used by the top bar ("top"), the settings page ("settings") and the sign-in
// dialog ("auth").
#include "ui/view.h"

namespace larkhome::ui {

namespace kit {
class Chip;
}

class LangSwitcher : public View {
    Q_OBJECT
public:
    LangSwitcher(const ViewEnv& env, const char* prefix, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

private:
    kit::Chip* en_;
    kit::Chip* zh_;
};

}  // namespace larkhome::ui
