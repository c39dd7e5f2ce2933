#pragma once
// The sign-in dialog "auth-modal-backdrop": sign in or create an account in one card with two
// mode tabs, the user name, password and (create-account mode) display-name fields, the error
// line and the submit button. It shows `auth_busy` / `auth_error` and forwards the submit to
// LarkhomeApp::submit_auth. Closing it by any way empties the password field; the other
// fields, the mode and the error stay for the next opening.
#include "ui/dialogs/modal_layer.h"

namespace larkhome::ui {
namespace kit {
class TextLine;
}
namespace views {
class CenteredButton;
class WrapText;
}  // namespace views
class LangSwitcher;

class SignInDialog : public ModalLayer {
    Q_OBJECT
public:
    explicit SignInDialog(ViewEnv env, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

    [[nodiscard]] TextInputWidget* username_field() const { return username_; }
    [[nodiscard]] TextInputWidget* password_field() const { return password_; }
    [[nodiscard]] TextInputWidget* nickname_field() const { return nickname_; }

protected:
    void close_by_hand() override;
    void closed() override;

private:
    kit::TextLine* title_;
    LangSwitcher* lang_;
    views::WrapText* subtitle_;
    views::CenteredButton* tab_login_;
    views::CenteredButton* tab_register_;
    TextInputWidget* username_;
    TextInputWidget* password_;
    TextInputWidget* nickname_;
    views::CenteredButton* submit_;
};

}  // namespace larkhome::ui
