#pragma once
// The delete-account dialog "delete-account-overlay": the signed-in user confirms with the
// account password that the account is deleted on the relay for good. It shows
// `delete_busy` / `delete_error` and forwards the confirm to
// LarkhomeApp::submit_delete_account. Every close by hand also drops the error; closing it by
// any way empties the password field.
#include "ui/dialogs/modal_layer.h"

namespace larkhome::ui {
namespace kit {
class TextLine;
}
namespace views {
class CenteredButton;
class WrapText;
}  // namespace views

class DeleteAccountDialog : public ModalLayer {
    Q_OBJECT
public:
    explicit DeleteAccountDialog(ViewEnv env, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

    [[nodiscard]] TextInputWidget* password_field() const { return password_; }

protected:
    void close_by_hand() override;
    void closed() override;

private:
    kit::TextLine* title_;
    views::WrapText* body_;
    TextInputWidget* password_;
    views::CenteredButton* cancel_;
    views::CenteredButton* confirm_;
};

// The X button of a dialog's header ("btn-auth-close", "btn-delete-close").
kit::Pressable* dialog_close_button(const char* object_name);

}  // namespace larkhome::ui
