/*
 * Shows two cards: the sandbox folders, a fixed set of rows, and the shared folders, a list that
 * can grow and shrink. The constructor builds both cards without texts, and sync() fills them from
 * the app's sandbox manager and configuration. Sandbox rows are kept and updated in place, whereas
 * the shared rows are thrown away and built again when their list, their reachability or the
 * language changed. Button handlers carry the path itself, not a row number, and pass it to the
 * app through env_.
 */
#include "ui/views/folders_view.h"

#include "larkhome/common/utf8.h"
#include "ui/icons.h"
#include "ui/kit/chip.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/settings_kit.h"
#include "ui/views/settings_texts.h"
#include "ui/views/views.h"

#include <algorithm>

namespace larkhome::ui {

namespace c = theme::color;
using app::IconName;
using views::WrapText;

namespace {

// One icon per sandbox row, and the length of this array decides how many rows are built. The
// order must match the paths array in sync() and texts::kSandboxRows: root, audios, videos,
// images, documents. A new entry here needs one in both of them, because sync() indexes them by
// row.
constexpr IconName kSandboxIcons[] = {IconName::Shield, IconName::Music, IconName::Video, IconName::Image,
                                      IconName::FileText};

kit::BoxStyle row_style() {
    return kit::BoxStyle().with_padding(kit::Edges::all(10)).with_radius(8).with_background(c::kWindow);
}

kit::BoxStyle open_button_style() {
    auto s = kit::BoxStyle()
                 .with_padding(kit::Edges::xy(10, 5))
                 .with_gap(4)
                 .with_radius(6)
                 .with_background(c::kSurface);
    s.border_all(1, c::kBorder);
    return s;
}

// Returns the row and hands its text line back through the reference, so that the caller can keep
// it in a field and set the text at each sync.
kit::Box* title_row(IconName icon, kit::TextLine*& title) {
    auto* row = new kit::Box(kit::Axis::Row);
    row->set_style(kit::BoxStyle().with_gap(8));
    auto* i = new kit::IconView;
    i->set_icon(icon_asset(icon), 16, c::kAccent);
    title = new kit::TextLine;
    title->set_font_spec(14, 700);
    row->add(i);
    row->add(title, 1);
    return row;
}

// Opening reports nothing back: a missing folder leaves the window as it is.
void open_path(const ViewEnv& env, const std::string& path) {
    // The path is made from the stored string, never from the text on display, in which bytes may
    // have been replaced.
    env.with_app(
        [&](app::LarkhomeApp& a) { (void)a.host().open_with_default_app(std::filesystem::path(path), {}); });
}

}  // namespace

// For display only: the replacement cannot be undone, so the result must not be turned back into a
// path.
QString path_display_text(const std::string& bytes) { return QString::fromStdString(utf8::lossy(bytes)); }

FoldersView::FoldersView(ViewEnv env, QWidget* parent) : ContentView(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("folders-view"));
    auto* layout = kit::flat_layout(this, kit::Axis::Column);
    layout->setSpacing(16);
    auto* sandbox = new kit::Box(kit::Axis::Column);
    sandbox->setObjectName(QStringLiteral("folders-sandbox-card"));
    sandbox->set_style(views::card_style().with_gap(10));
    build_sandbox_card(sandbox);
    shared_card_ = new kit::Box(kit::Axis::Column);
    shared_card_->setObjectName(QStringLiteral("folders-shared-card"));
    shared_card_->set_style(views::card_style().with_gap(10));
    build_shared_card(shared_card_);
    layout->addWidget(sandbox);
    layout->addWidget(shared_card_);
}

// Builds the rows once, with icons and styles but no label, path or press handler; these come with
// sync().
void FoldersView::build_sandbox_card(kit::Box* card) {
    card->add(title_row(IconName::Shield, sandbox_title_));
    sandbox_body_ = new WrapText;
    sandbox_body_->set_color(c::kSecondary);
    card->add(sandbox_body_);
    for (std::size_t i = 0; i < std::size(kSandboxIcons); ++i) {
        auto* row = new kit::Box(kit::Axis::Row);
        row->set_style(row_style());
        auto* text = new kit::Box(kit::Axis::Column);
        text->set_style(kit::BoxStyle().with_gap(2));
        auto* label_line = new kit::Box(kit::Axis::Row);
        label_line->set_style(kit::BoxStyle().with_gap(6));
        auto* icon = new kit::IconView;
        icon->set_icon(icon_asset(kSandboxIcons[i]), 14, c::kSecondary);
        // shown_path starts out empty, so the first sync with a real path finds a difference and
        // sets both the text and the handler.
        SandboxRow r{};
        r.label = new kit::TextLine;
        r.label->set_font_spec(12, 600);
        label_line->add(icon);
        label_line->add(r.label, 1);
        r.path = new WrapText;
        r.path->set_color(c::kSecondary);
        text->add(label_line);
        text->add(r.path);
        // The byte array behind this pointer lives only until the end of the statement, so the
        // name can be read during construction but the pointer must not be kept. The names run
        // from "open-sb-0" to "open-sb-4".
        r.open = new kit::Chip(QStringLiteral("open-sb-%1").arg(i).toLatin1().constData());
        r.open->set_style(open_button_style());
        r.open->set_icon(icon_asset(IconName::ExternalLink), 12, c::kAccent);
        r.open->set_propagates(true);
        row->add(text, 1);
        row->add(r.open);
        card->add(row);
        sandbox_rows_.push_back(r);
    }
}

void FoldersView::build_shared_card(kit::Box* card) {
    auto* header = new kit::Box(kit::Axis::Row);
    header->add(title_row(IconName::FolderOpen, shared_title_), 1);
    add_ = new kit::Chip("btn-folders-add");
    add_->set_style(kit::BoxStyle()
                        .with_padding(kit::Edges::xy(12, 6))
                        .with_gap(5)
                        .with_radius(8)
                        .with_background(c::kAccent));
    add_->set_icon(icon_asset(IconName::FolderPlus), 14, c::kSurface);
    add_->set_propagates(true);
    add_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.add_shared_folder(); }); });
    header->add(add_);
    card->add(header);
    hint_ = new WrapText;
    hint_->set_color(c::kMuted);
    hint_->setContentsMargins(0, 14, 0, 14);
    // The hint stays in the card for good and is only shown or hidden; shared rows are added after
    // it.
    card->add(hint_);
}

void FoldersView::sync(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    sandbox_title_->set_text(texts::kSandboxTitle.pick(zh));
    sandbox_body_->set_text(texts::kSandboxBody.pick(zh));
    const auto& sandbox = ctx.app.sandbox_manager();
    // Row i takes paths[i], so this order is tied to kSandboxIcons. Taking addresses avoids
    // copying the paths and needs accessors that return references.
    const std::filesystem::path* paths[] = {&sandbox->root(), &sandbox->audios(), &sandbox->videos(),
                                            &sandbox->images(), &sandbox->documents()};
    for (std::size_t i = 0; i < sandbox_rows_.size(); ++i) {
        SandboxRow& r = sandbox_rows_[i];
        // Label and button text are set at every sync because the language can change while the
        // path stays the same.
        r.label->set_text(texts::kSandboxRows[i].pick(zh));
        r.open->set_label(texts::kOpenFolder.pick(zh), 12, 400, c::kAccent);
        const std::string path = paths[i]->string();
        // Text and handler change together, as the handler holds its own copy of the path. With an
        // unchanged path the existing handler is still right.
        if (path != r.shown_path) {
            r.path->set_text(path_display_text(path));
            r.open->on_press([env = env_, path] { open_path(env, path); });
            r.shown_path = path;
        }
    }
    shared_title_->set_text(texts::kSharedTitle.pick(zh));
    add_->set_label(texts::kChooseFolder.pick(zh), 12, 600, c::kSurface);
    hint_->set_text(texts::kSharedHint.pick(zh));
    views::set_shown(hint_, ctx.app.app_config().shared_folders.empty());
    sync_shared_rows(ctx);
}

// Brings the shared rows in line with the configuration. All three inputs count: the language
// because button labels and the unreachable note are set only while a row is built, and the
// unreachable list because a folder can drop out while the configured list stays the same. Before
// the first build the stored values describe an empty card, so an empty list returns at once.
void FoldersView::sync_shared_rows(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    const auto& folders = ctx.app.app_config().shared_folders;
    const auto& unreachable = ctx.app.unreachable_folders();
    if (folders == shown_folders_ && zh == shown_zh_ && unreachable == shown_unreachable_) return;
    // Rows are rebuilt from the list: their ids follow the positions in the current list.
    views::resize_pool<kit::Box>(shared_rows_, 0, shared_card_->box_layout(), nullptr);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // A copy, not a reference: the handlers below outlive this call, and a reference into the
        // configured list could dangle once that list changes.
        const std::string folder = folders[i];
        auto* row = new kit::Box(kit::Axis::Row);
        row->set_style(row_style());
        auto* path = new WrapText;
        path->setObjectName(QStringLiteral("ext-path-%1").arg(i));
        path->set_font_spec(12, 500);
        // Folders are matched by their exact string. With folders "/a" and "/b" and only "/b"
        // unreachable, the first row shows the bare path, while the second adds a dot and the note
        // and turns to the danger colour.
        if (std::find(unreachable.begin(), unreachable.end(), folder) == unreachable.end()) {
            path->set_text(path_display_text(folder));
        } else {
            path->set_text(path_display_text(folder) + QStringLiteral(" \u00B7 ") +
                           texts::kFolderUnreachable.pick(zh));
            path->set_color(c::kDanger);
        }
        auto* buttons = new kit::Box(kit::Axis::Row);
        buttons->set_style(kit::BoxStyle().with_gap(8));
        auto* open = new kit::Chip(QStringLiteral("open-ext-%1").arg(i).toLatin1().constData());
        open->set_style(open_button_style());
        open->set_icon(icon_asset(IconName::ExternalLink), 13, c::kAccent);
        open->set_label(texts::kOpen.pick(zh), 12, 400, c::kAccent);
        open->set_propagates(true);
        open->on_press([env = env_, folder] { open_path(env, folder); });
        auto* remove = new kit::Chip(QStringLiteral("rm-ext-%1").arg(i).toLatin1().constData());
        remove->set_style(kit::BoxStyle()
                              .with_padding(kit::Edges::xy(10, 5))
                              .with_gap(4)
                              .with_radius(6)
                              .with_background(c::kDangerSoft));
        remove->set_icon(icon_asset(IconName::Trash2), 13, c::kDanger);
        remove->set_label(texts::kRemove.pick(zh), 12, 400, c::kDanger);
        remove->set_propagates(true);
        // Removal goes by the folder's string, so it does not depend on the row's position still
        // matching the list.
        remove->on_press([env = env_, folder] {
            env.with_app([&](app::LarkhomeApp& a) { a.remove_shared_folder(folder); });
        });
        buttons->add(open);
        buttons->add(remove);
        row->add(path, 1);
        row->add(buttons);
        shared_card_->add(row);
        shared_rows_.push_back(row);
    }
    // Stored only after the rows exist, so the three values describe what the card now shows and
    // the next sync can compare with them.
    shown_folders_ = folders;
    shown_unreachable_ = unreachable;
    shown_zh_ = zh;
}

// Made without a parent, so the caller has to place or delete it.
ContentView* views::make_folders_view(const ViewEnv& env) { return new FoldersView(env); }

}  // namespace larkhome::ui
