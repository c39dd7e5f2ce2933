/*
 * Gives a dialog its dimmed backdrop, centred card, error line and closing sequence. A derived
 * constructor fills the card through `card`, `add_field` and `add_error_line`. A left press on the
 * backdrop ends in the derived `close_by_hand`; once the layer is really hidden, `hideEvent`
 * settles the focus and calls `closed`, so cleanup hangs on the hiding and not on how it came
 * about.
 */
#include "ui/dialogs/modal_layer.h"

#include "ui/kit/pressable.h"
#include "ui/qt_host.h"
#include "ui/text_input_widget.h"
#include "ui/theme.h"
#include "ui/views/settings_kit.h"

#include <QApplication>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>

namespace larkhome::ui {

namespace c = theme::color;

namespace {
constexpr int kCardWidth = 420;
// 0x7A is 122 of 255, so the backdrop colour covers about 48 percent.
constexpr int kBackdropAlpha = 0x7A;
}  // namespace

ModalLayer::ModalLayer(ViewEnv env, const char* object_name, QWidget* parent)
    : View(parent), env_(std::move(env)) {
    setObjectName(QString::fromLatin1(object_name));
    setCursor(Qt::ArrowCursor);
    auto* outer = kit::flat_layout(this, kit::Axis::Row);
    card_ = new kit::Pressable(kit::Axis::Column);  // no handler: presses stop here
    card_->setCursor(Qt::ArrowCursor);
    card_->setFixedWidth(kCardWidth);
    auto style = kit::BoxStyle()
                     .with_padding(kit::Edges::all(22))
                     .with_gap(12)
                     .with_radius(16)
                     .with_background(c::kSurface);
    style.border_all(1, c::kBorder);
    card_->set_style(style);
    // Equal stretches on both sides, with the vertical alignment, keep the fixed-width card
    // centred at any window size.
    outer->addStretch();
    outer->addWidget(card_, 0, Qt::AlignVCenter);
    outer->addStretch();
    // Whether the focus was inside the dialog when it went away (hiding moves it on first).
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Focus moves are ignored once the layer is no longer visible, so the move that hiding
        // causes cannot overwrite what was recorded while it was open.
        if (isVisible()) field_had_focus_ = now && isAncestorOf(now);
    });
}

// The field has no parent until the caller adds it to the card.
TextInputWidget* ModalLayer::add_field(app::TextInputModel& model) {
    return new TextInputWidget(model, env_.host->clipboard());
}

void ModalLayer::add_error_line(const char* object_name) {
    auto* box = new kit::Box(kit::Axis::Column);
    box->setObjectName(QString::fromLatin1(object_name));
    box->set_style(
        kit::BoxStyle().with_padding(kit::Edges::xy(10, 7)).with_radius(8).with_background(c::kDangerSoft));
    error_ = new views::WrapText;
    error_->set_color(c::kDanger);
    box->add(error_);
    error_box_ = box;
    card_->add(box);
}

// Needs an earlier `add_error_line`, since both pointers start as null.
void ModalLayer::show_error(const std::optional<std::string>& text) {
    views::set_shown(error_box_, text.has_value());
    if (text) error_->set_text(QString::fromStdString(*text));
}

void ModalLayer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::rgba(c::kText, kBackdropAlpha));
}

void ModalLayer::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    close_by_hand();
    event->accept();
}

void ModalLayer::hideEvent(QHideEvent* event) {
    View::hideEvent(event);
    if (event->spontaneous()) return;  // the whole window was minimised, not the dialog closed
    // Hiding moved the focus along the chain, possibly into another text field (the search
    // box): the keys belong to the window root again.
    QWidget* focus = QApplication::focusWidget();
    // Focus that already sits outside the layer, with no field of it focused before, is left where
    // it is.
    if (field_had_focus_ || !focus || isAncestorOf(focus)) {
        if (QWidget* root = window()->findChild<QWidget*>(QStringLiteral("larkhome-root")))
            root->setFocus(Qt::OtherFocusReason);
    }
    field_had_focus_ = false;
    closed();
}

}  // namespace larkhome::ui
