#pragma once
// The single-line text field's model, without widgets: UTF-8 content with a selection and an
// input-method composition (byte ranges), the editing keys, the eight input-method calls in
// UTF-16 units, and what the field draws. The Qt widget in ui/ wraps one of these.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace larkhome::app {

// A range of byte offsets into the content (start <= end when the model sets it).
struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    [[nodiscard]] bool empty() const { return start == end; }
    bool operator==(const ByteRange&) const = default;
};

// A range of UTF-16 code units, as the input method counts.
struct Utf16Range {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Utf16Range&) const = default;
};

// A key-down as the toolkit names it: "left", "backspace", "a", ... and the two modifiers
// that count here (Control or Command; Shift and Option are not looked at).
struct KeyDown {
    std::string key;
    bool control = false;
    bool command = false;
    [[nodiscard]] bool modifier() const { return control || command; }
};

// What a key did: `stop` keeps it from the window-wide shortcuts; `redraw` asks to draw again.
struct KeyOutcome {
    bool stop = false;
    bool redraw = false;
};

// The system clipboard as the field uses it (plain text only). UI thread.
class TextClipboard {
public:
    virtual ~TextClipboard() = default;
    virtual std::optional<std::string> read_text() = 0;
    virtual void write_text(const std::string& text) = 0;
};

class TextInputModel {
public:
    using Callback = std::function<void(const std::string& text)>;

    // Caret at the end of `initial`, no composition, no callbacks.
    TextInputModel(std::string placeholder, std::string initial, bool masked);

    // Builder steps; a second call replaces the earlier callback.
    TextInputModel& with_on_change(Callback callback);
    TextInputModel& with_on_submit(Callback callback);

    // ---- fields the owner and the views read and write ---------------------------------------
    std::string placeholder;
    std::string content;
    ByteRange selected_range;               // empty: the caret; drawn at `end`
    std::optional<ByteRange> marked_range;  // the input method's composition inside content
    bool masked = false;

    // Empties the text, drops the composition, caret to 0; no change callback.
    void clear();
    // A press on the field: caret to the end (composition left as is).
    void click();

    // ---- keys (the focused field sees them before the window) --------------------------------
    KeyOutcome on_key_down(const KeyDown& key, TextClipboard& clipboard);

    // ---- input method (all offsets in UTF-16 units of content) -------------------------------
    std::string text_for_range(Utf16Range range, Utf16Range* adjusted) const;
    [[nodiscard]] Utf16Range selected_text_range() const;
    [[nodiscard]] std::optional<Utf16Range> marked_text_range() const;
    void unmark_text();
    void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text);
    void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                        std::optional<Utf16Range> selection_in_text);
    // The end of the text, wherever the point is.
    [[nodiscard]] std::size_t character_index_for_point() const;

    // What the input method may see around the caret: the content, or bullets when masked, so a
    // password never reaches the input method. Hidden-text hints go with `masked`.
    [[nodiscard]] std::string ime_surrounding_text() const;

    // ---- offsets ---------------------------------------------------------------------------------
    [[nodiscard]] Utf16Range range_to_utf16(ByteRange range) const;
    [[nodiscard]] ByteRange range_from_utf16(Utf16Range range) const;
    [[nodiscard]] std::size_t next_char_boundary(std::size_t offset) const;
    [[nodiscard]] std::size_t prev_char_boundary(std::size_t offset) const;
    // Clamped to the length and moved down to a character boundary.
    [[nodiscard]] std::size_t clamp_offset(std::size_t offset) const;
    // The caret: the selection's end, clamped.
    [[nodiscard]] std::size_t caret() const { return clamp_offset(selected_range.end); }

    // ---- drawing -----------------------------------------------------------------------------
    // The content, or one "•" per character when masked.
    [[nodiscard]] std::string displayed_text() const;
    // The displayed text cut at the caret.
    [[nodiscard]] std::pair<std::string, std::string> displayed_parts() const;
    // Non-empty text selected from 0 to its end (drawn as one highlighted pill, no caret).
    [[nodiscard]] bool whole_text_selected() const;

    // Calls the change callback (if any) with a copy of the content.
    void emit_change();
    // Calls the submit callback (if any) with a copy of the content; the text stays.
    void submit();

private:
    void set_caret(std::size_t offset) { selected_range = {offset, offset}; }
    [[nodiscard]] ByteRange clamped_ordered(ByteRange range) const;
    // The byte range an input-method edit replaces.
    [[nodiscard]] ByteRange edit_target(std::optional<Utf16Range> range) const;
    [[nodiscard]] std::string bullets_for(std::string_view text) const;

    Callback on_change_;
    Callback on_submit_;
};

// UTF-16 length of a run of UTF-8 bytes, counted from lead bytes without decoding.
std::size_t utf16_length(std::string_view utf8);

}  // namespace larkhome::app
