/*
 * Lays out a single row with a back button, the collection's name and a play-all button, and
 * decides which of the two buttons can afford a label. sync() takes name, language and audio list
 * from the app and then calls fit_to_width(), which also runs on every resize. That method
 * measures the row with and without labels, so it must come after the texts and the play button's
 * visibility are set. Presses lock the weak app pointer first and do nothing when the app is gone.
 */
#include "ui/views/library_header.h"

#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/library_parts.h"

#include <QVBoxLayout>

namespace larkhome::ui::views {

namespace {
constexpr int kHeaderBottomMargin = 12;
constexpr int kLeftGap = 12;
constexpr int kButtonIcon = 14;

// A button's width with or without its label.
int button_width(const kit::Pressable* button, const kit::TextLine* label, bool with_label) {
    // With 14 on the left and right, a gap of 5 and a label 60 wide this gives 14 + 14 + 65 + 14 =
    // 107, and 42 without the label. The label is measured even while hidden, so the result does
    // not depend on what is shown now.
    const QMargins m = button->box_layout()->contentsMargins();
    const int label_part = with_label ? button->style().gap + label->sizeHint().width() : 0;
    return m.left() + kButtonIcon + label_part + m.right();
}

// Shows or hides a button's label; a button without one names itself in its tool tip.
void show_label(kit::Pressable* button, kit::TextLine* label, bool shown) {
    // isHidden() tells whether the label itself was hidden, whatever its parents do, so the test
    // also works before the window is shown. Equal values mean the state is the wrong way round.
    if (label->isHidden() == shown) label->setVisible(shown);
    const QString tip = shown ? QString() : label->text();
    if (button->toolTip() != tip) button->setToolTip(tip);
}
kit::Pressable* button(const char* id, BoxStyle style) {
    auto* b = new kit::Pressable(Axis::Row);
    b->setObjectName(QString::fromLatin1(id));
    b->set_style(style);
    b->set_propagates(true);
    return b;
}
}  // namespace

LibraryHeader::LibraryHeader(std::weak_ptr<app::LarkhomeApp> app, std::function<void()> scroll_list_to_top,
                             QWidget* parent)
    : View(parent), app_(std::move(app)), scroll_list_to_top_(std::move(scroll_list_to_top)) {
    setObjectName(QStringLiteral("collection-header"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, kHeaderBottomMargin);
    auto* header = header_ = new kit::Box(Axis::Row);
    BoxStyle style;
    style.padding = Edges::all(14);
    style.radius = 12;
    style.background = color::kSurface;
    style.border_all(1, color::kBorder);
    style.gap = kLeftGap;
    header->set_style(style);
    outer->addWidget(header);

    auto* left = new kit::Box(Axis::Row);
    BoxStyle left_style;
    left_style.gap = kLeftGap;
    left->set_style(left_style);
    BoxStyle back;
    back.padding = Edges::xy(10, 6);
    back.radius = 8;
    back.gap = 5;
    back.background = color::kNeutral;
    auto* back_button = back_ = button("btn-back-playlists", back);
    back_button->add(make_icon(app::IconName::ArrowLeft, kButtonIcon, color::kText));
    back_label_ = make_text(12, 600, color::kText, false);
    back_button->add(back_label_);
    back_button->on_press([this] { press_back(); });
    left->add(back_button);
    title_ = make_text(16, 700, color::kText, true);  // a long name must not widen the window
    title_->setObjectName(QStringLiteral("collection-title"));
    left->add(title_, 1);
    header->add(left, 1);

    BoxStyle pill;
    pill.padding = Edges::xy(14, 7);
    pill.radius = 99;
    pill.gap = 5;
    pill.background = color::kAccent;
    play_all_ = button("btn-play-playlist-all", pill);
    play_all_->add(make_icon(app::IconName::Play, kButtonIcon, color::kSurface));
    play_all_label_ = make_text(12, 600, color::kSurface, false);
    play_all_->add(play_all_label_);
    play_all_->on_press([this] { press_play_all(); });
    header->add(play_all_);
}

void LibraryHeader::sync(const ViewContext& ctx) {
    const bool is_zh = ctx.frame.is_zh;
    // Without a selected collection the title is empty.
    title_->set_text(qstr(ctx.app.selected_collection().value_or(std::string())));
    back_label_->set_text(pick(is_zh, "返回歌单", "Back to Collections"));
    play_all_label_->set_text(pick(is_zh, "播放全部音频", "Play All Audio"));
    audio_ = ctx.app.audio_cache();
    const bool any_audio = audio_ && !audio_->empty();
    // Has to come before fit_to_width(), which leaves a hidden play button out of the sum.
    if (play_all_->isHidden() == any_audio) play_all_->setVisible(any_audio);
    fit_to_width();  // a new name or new labels
}

void LibraryHeader::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    fit_to_width();
}

// Tries both labels, then only the play button's, then none. Take a title of 200, a back button of
// 110 or 34 and a play button of 107 or 42: both labels need 110 + 12 + 200 + 12 + 107 = 441, the
// play label alone 365. A room of 400 therefore drops the back label only, and 360 drops both.
void LibraryHeader::fit_to_width() {
    const QMargins outer = contentsMargins() + layout()->contentsMargins();
    const QMargins inner = header_->box_layout()->contentsMargins();
    const int room = width() - outer.left() - outer.right() - inner.left() - inner.right();
    const bool with_play = !play_all_->isHidden();
    const auto need = [&](bool back_label, bool play_label) {
        return button_width(back_, back_label_, back_label) + kLeftGap + title_->sizeHint().width() +
               (with_play ? kLeftGap + button_width(play_all_, play_all_label_, play_label) : 0);
    };
    const bool back_label = need(true, true) <= room;
    const bool play_label = back_label || need(false, true) <= room;
    show_label(back_, back_label_, back_label);
    show_label(play_all_, play_all_label_, play_label);
}

void LibraryHeader::press_back() {
    auto app = app_.lock();
    if (!app) return;
    if (scroll_list_to_top_) scroll_list_to_top_();
    app->leave_collection();
}

void LibraryHeader::press_play_all() {
    auto app = app_.lock();
    if (!app) return;
    // Plays the list kept by the last sync; before any sync audio_ is null and an empty list is
    // passed.
    app->play_collection(audio_ ? audio_->to_vector() : std::vector<ResourceItem>{}, std::nullopt);
}

}  // namespace larkhome::ui::views
