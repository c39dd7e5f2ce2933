/*
 * Edits UTF-8 text while callers from the input method count in UTF-16 units. Incoming ranges are
 * turned into byte ranges that start and end on character boundaries, the edit is made on bytes,
 * and ranges going out are converted back. Key presses and input-method calls share the content,
 * the selection and the composition range. Edits set the caret and composition first and call the
 * change callback last, so the callback sees a finished state.
 */
#include "app/text_input_model.h"

#include <algorithm>

namespace larkhome::app {

namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// UTF-16 units of the character whose lead byte is `lead`.
std::size_t units_of_lead(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

// Gives the whole count to the lead byte and zero to continuation bytes, so a plain sum over bytes
// is the UTF-16 length. A two-byte "é" adds 1 + 0, and a four-byte character adds 2 + 0 + 0 + 0,
// its surrogate pair.
std::size_t units_of_byte(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xC0) return 0;
    return b < 0xF0 ? 1 : 2;
}

// Byte offset in `text` of the first character starting at or after UTF-16 offset `units`.
std::size_t byte_offset_for_units(std::string_view text, std::size_t units) {
    std::size_t pos16 = 0;
    for (std::size_t b = 0; b < text.size(); ++b) {
        if (is_continuation(text[b])) continue;
        // An offset inside a surrogate pair rounds up past the character. With "a", a four-byte
        // character and "b", offset 2 fails at byte 1 (count 1) and matches at byte 5 (count 3).
        if (pos16 >= units) return b;
        pos16 += units_of_lead(static_cast<unsigned char>(text[b]));
    }
    return text.size();
}

// Separates typed characters from named keys: in "left" the second byte is no continuation byte,
// so the scan stops before the end and the result is false.
bool is_one_char(std::string_view key) {
    if (key.empty()) return false;
    std::size_t i = 1;
    while (i < key.size() && is_continuation(key[i])) ++i;
    return i == key.size();
}

// Calls a callback taken out of its slot with its own copy of the text, then puts it back unless
// a new one was installed meanwhile.
// NOLINTNEXTLINE(performance-unnecessary-value-param): a copy, the callback may change the content
void call_detached(TextInputModel::Callback& slot, std::string text) {
    // The slot is empty while the callback runs, so a change or submit made from inside it finds
    // nothing to call and cannot recurse.
    if (!slot) return;
    TextInputModel::Callback callback = std::move(slot);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly for the
    // checks here to be reliable.
    slot = nullptr;
    callback(text);
    if (!slot) slot = std::move(callback);
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    // Takes eight bytes per round while eight remain; 19 bytes make two rounds and leave three for
    // the loop below.
    for (; i + 8 <= utf8.size(); i += 8) {
        units += units_of_byte(p[i]) + units_of_byte(p[i + 1]) + units_of_byte(p[i + 2]) +
                 units_of_byte(p[i + 3]) + units_of_byte(p[i + 4]) + units_of_byte(p[i + 5]) +
                 units_of_byte(p[i + 6]) + units_of_byte(p[i + 7]);
    }
    for (; i < utf8.size(); ++i) units += units_of_byte(p[i]);
    return units;
}

TextInputModel::TextInputModel(std::string placeholder_text, std::string initial, bool is_masked)
    : placeholder(std::move(placeholder_text)), content(std::move(initial)), masked(is_masked) {
    set_caret(content.size());
}

TextInputModel& TextInputModel::with_on_change(Callback callback) {
    on_change_ = std::move(callback);
    return *this;
}

TextInputModel& TextInputModel::with_on_submit(Callback callback) {
    on_submit_ = std::move(callback);
    return *this;
}

void TextInputModel::clear() {
    content.clear();
    marked_range.reset();
    set_caret(0);
}

void TextInputModel::click() { set_caret(content.size()); }

// Both 0 and the length count as boundaries. For the two bytes of "é", offset 1 moves down to 0
// and offset 9 becomes 2.
std::size_t TextInputModel::clamp_offset(std::size_t offset) const {
    offset = std::min(offset, content.size());
    while (offset > 0 && offset < content.size() && is_continuation(content[offset])) --offset;
    return offset;
}

// Steps over the lead byte, then over its continuation bytes: in "aé" offset 1 gives 3. At the end
// it stays there.
std::size_t TextInputModel::next_char_boundary(std::size_t offset) const {
    offset = clamp_offset(offset);
    if (offset >= content.size()) return content.size();
    ++offset;
    while (offset < content.size() && is_continuation(content[offset])) ++offset;
    return offset;
}

// Steps back one byte, then on to the lead byte: in "aé" offset 3 passes 2 and stops at 1.
std::size_t TextInputModel::prev_char_boundary(std::size_t offset) const {
    offset = clamp_offset(offset);
    if (offset == 0) return 0;
    --offset;
    while (offset > 0 && is_continuation(content[offset])) --offset;
    return offset;
}

// The range fields are public and content can change under them, so ranges are clamped and ordered
// before use. Otherwise `end - start` could wrap around, as the offsets are unsigned.
ByteRange TextInputModel::clamped_ordered(ByteRange range) const {
    std::size_t a = clamp_offset(range.start), b = clamp_offset(range.end);
    if (a > b) std::swap(a, b);
    return {a, b};
}

// Clamping keeps `substr` within the content, and the two ends are converted separately, so their
// order stays as given.
Utf16Range TextInputModel::range_to_utf16(ByteRange range) const {
    const std::string_view text = content;
    return {utf16_length(text.substr(0, clamp_offset(range.start))),
            utf16_length(text.substr(0, clamp_offset(range.end)))};
}

ByteRange TextInputModel::range_from_utf16(Utf16Range range) const {
    std::size_t a = byte_offset_for_units(content, range.start);
    std::size_t b = byte_offset_for_units(content, range.end);
    if (a > b) std::swap(a, b);
    return {a, b};
}

// An explicit range wins, then the composition, then the selection. Thus input-method text without
// a range replaces the composition it is still building.
ByteRange TextInputModel::edit_target(std::optional<Utf16Range> range) const {
    if (range) return range_from_utf16(*range);
    if (marked_range) return clamped_ordered(*marked_range);
    return clamped_ordered(selected_range);
}

// ---- keys ------------------------------------------------------------------------------------

KeyOutcome TextInputModel::on_key_down(const KeyDown& key, TextClipboard& clipboard) {
    const bool one_char = is_one_char(key.key);
    if (one_char) {
        // A plain character is reported as unhandled and not inserted here; text enters through
        // the replace calls.
        if (!key.modifier()) return {};
        const ByteRange sel = clamped_ordered(selected_range);
        if (key.key == "a") {
            selected_range = {0, content.size()};
            return {true, true};
        }
        if (key.key == "c" || key.key == "x") {
            // A masked field gives nothing to the clipboard and cut removes nothing, yet the key
            // is still kept from the window's shortcuts.
            if (masked || sel.empty()) return {true, false};
            clipboard.write_text(content.substr(sel.start, sel.end - sel.start));
            if (key.key == "c") return {true, false};
            replace_text_in_range(std::nullopt, "");
            return {true, true};
        }
        if (key.key == "v") {
            auto text = clipboard.read_text();
            // No text on the clipboard leaves the selection in place, whereas an empty string
            // would replace it.
            if (!text) return {true, false};
            replace_text_in_range(std::nullopt, *text);
            return {true, true};
        }
        return {};
    }

    const ByteRange sel = clamped_ordered(selected_range);
    if (key.key == "home") {
        set_caret(0);
        return {true, true};
    }
    if (key.key == "end") {
        set_caret(content.size());
        return {true, true};
    }
    if (key.key == "left") {
        // With a selection, the arrow only collapses it to the near edge; the caret moves by a
        // character only when nothing is selected.
        set_caret(sel.empty() ? prev_char_boundary(sel.start) : sel.start);
        return {true, true};
    }
    if (key.key == "right") {
        set_caret(sel.empty() ? next_char_boundary(sel.end) : sel.end);
        return {true, true};
    }
    if (key.key == "enter") {
        submit();
        return {true, false};
    }
    if (key.key == "backspace" || key.key == "delete") {
        if (!sel.empty()) {
            replace_text_in_range(std::nullopt, "");
            return {true, true};
        }
        const std::size_t c = sel.start;
        const bool back = key.key == "backspace";
        // Backspace at the start and delete at the end use up the key without a change callback.
        if (back ? c == 0 : c >= content.size()) return {true, false};
        // Both keys remove a whole character. In "aé" with the caret at 3, backspace erases bytes
        // 1 to 3 and leaves the caret at 1.
        const std::size_t from = back ? prev_char_boundary(c) : c;
        const std::size_t to = back ? c : next_char_boundary(c);
        content.erase(from, to - from);
        set_caret(from);
        marked_range.reset();
        emit_change();
        return {true, true};
    }
    return {};
}

// ---- input method ----------------------------------------------------------------------------

std::string TextInputModel::text_for_range(Utf16Range range, Utf16Range* adjusted) const {
    const ByteRange bytes = range_from_utf16(range);
    // Reports the range really used, since the requested ends may have been moved to character
    // boundaries or to the end of the text.
    if (adjusted) *adjusted = range_to_utf16(bytes);
    const std::string_view part = std::string_view(content).substr(bytes.start, bytes.end - bytes.start);
    return masked ? bullets_for(part) : std::string(part);
}

Utf16Range TextInputModel::selected_text_range() const {
    return range_to_utf16(clamped_ordered(selected_range));
}

std::optional<Utf16Range> TextInputModel::marked_text_range() const {
    if (!marked_range) return std::nullopt;
    return range_to_utf16(*marked_range);
}

void TextInputModel::unmark_text() { marked_range.reset(); }

// The target is worked out before the content changes, as its offsets refer to the old text. In
// "héllo", UTF-16 range 1 to 2 is bytes 1 to 3; putting "e" there gives "hello" with the caret at
// 2.
void TextInputModel::replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) {
    const ByteRange target = edit_target(range);
    content.replace(target.start, target.end - target.start, text);
    set_caret(target.start + text.size());
    marked_range.reset();
    emit_change();
}

void TextInputModel::replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                                    std::optional<Utf16Range> selection_in_text) {
    const ByteRange target = edit_target(range);
    content.replace(target.start, target.end - target.start, text);
    // Empty text ends the composition and leaves the caret where it stood.
    if (text.empty()) {
        marked_range.reset();
        set_caret(target.start);
    } else {
        marked_range = ByteRange{target.start, target.start + text.size()};
        if (selection_in_text) {
            // The selection counts from the start of the new text, so its converted ends are
            // shifted by `target.start`. With a target at byte 4 and the text "né", units 1 to 2
            // select bytes 5 to 7.
            std::size_t a = target.start + byte_offset_for_units(text, selection_in_text->start);
            std::size_t b = target.start + byte_offset_for_units(text, selection_in_text->end);
            if (a > b) std::swap(a, b);
            selected_range = {a, b};
        } else {
            set_caret(target.start + text.size());
        }
    }
    emit_change();
}

std::size_t TextInputModel::character_index_for_point() const { return utf16_length(content); }

std::string TextInputModel::ime_surrounding_text() const { return masked ? bullets_for(content) : content; }

// ---- drawing ---------------------------------------------------------------------------------

std::string TextInputModel::bullets_for(std::string_view text) const {
    std::string out;
    for (char c : text) {
        if (!is_continuation(c)) out.append(kBullet);
    }
    return out;
}

std::string TextInputModel::displayed_text() const { return masked ? bullets_for(content) : content; }

std::pair<std::string, std::string> TextInputModel::displayed_parts() const {
    // The caret is clamped to a boundary, so the cut cannot split a character between the two
    // parts.
    const std::size_t c = caret();
    const std::string_view text = content;
    if (masked) return {bullets_for(text.substr(0, c)), bullets_for(text.substr(c))};
    return {std::string(text.substr(0, c)), std::string(text.substr(c))};
}

bool TextInputModel::whole_text_selected() const {
    return !content.empty() && clamped_ordered(selected_range) == ByteRange{0, content.size()};
}

void TextInputModel::emit_change() { call_detached(on_change_, content); }

void TextInputModel::submit() { call_detached(on_submit_, content); }

}  // namespace larkhome::app
