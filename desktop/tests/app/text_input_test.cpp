// The text field's model: UTF-8/UTF-16 offsets, editing keys, clipboard, masking and the
// input-method calls.
#include "app/text_input_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkhome::app {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes, 2 UTF-16 units

// In-memory clipboard handed to on_key_down. text starts as nullopt, which stands for an empty
// clipboard, and writes counts the calls, so a test can prove that nothing was written at all
// instead of comparing contents.
class FakeClipboard : public TextClipboard {
public:
    std::optional<std::string> read_text() override { return text; }
    void write_text(const std::string& t) override {
        text = t;
        ++writes;
    }
    std::optional<std::string> text;
    int writes = 0;
};

// The control flag and the third flag, which cmd() sets, both act as the shortcut modifier: the
// tests below copy with key("c", true) as well as with cmd("c").
KeyDown key(const char* name, bool control = false) { return KeyDown{name, control, false}; }
KeyDown cmd(const char* name) { return KeyDown{name, false, true}; }

TEST(TextInputModel, Utf16Conversions) {
    // One byte for a, four for the emoji and one for b make 6 bytes, but 1 + 2 + 1 = 4 UTF-16
    // units. The ranges below depend on that difference.
    TextInputModel m("", "a" + kEmoji + "b", false);
    ASSERT_EQ(m.content.size(), 6u);
    EXPECT_EQ(m.range_to_utf16({0, 6}), (Utf16Range{0, 4}));
    EXPECT_EQ(m.range_from_utf16({2, 2}), (ByteRange{5, 5}));  // inside the emoji: to the next char
    EXPECT_EQ(m.range_from_utf16({1, 3}), (ByteRange{1, 5}));
    // Unit 9 lies past the 4 units and becomes byte 6; the reversed pair 6, 0 is then put in
    // order.
    EXPECT_EQ(m.range_from_utf16({9, 0}), (ByteRange{0, 6}));  // ordered, past the end clamped
    // Rounding differs by direction: byte 3 falls back to the emoji's start at unit 1, while unit
    // 2 above moved forward to byte 5. The end, 99, is cut to 6 bytes, which is unit 4.
    EXPECT_EQ(m.range_to_utf16({3, 99}), (Utf16Range{1, 4}));  // inside a char: down to its start
    EXPECT_EQ(m.character_index_for_point(), 4u);
    // Characters of two and three bytes count as one unit each; only the four-byte emoji needs a
    // surrogate pair and counts as two.
    EXPECT_EQ(utf16_length("é中" + kEmoji + "abcdefgh"), 1u + 1u + 2u + 8u);
}

TEST(TextInputModel, OneBackspaceOrArrowPerCharacter) {
    // These take 2, 3 and 4 bytes, and the emoji also two UTF-16 units, so a caret that moved by
    // bytes or by units would stop inside a character and fail here.
    for (const std::string& ch : {std::string("é"), std::string("中"), kEmoji}) {
        TextInputModel m("", "x" + ch, false);
        FakeClipboard clip;
        // A new model has its caret at the end of the text, so a single left must land on byte 1,
        // just after the x.
        auto left = m.on_key_down(key("left"), clip);
        EXPECT_TRUE(left.stop);
        EXPECT_EQ(m.selected_range, (ByteRange{1, 1})) << ch;
        m.on_key_down(key("right"), clip);
        EXPECT_EQ(m.caret(), m.content.size()) << ch;
        auto back = m.on_key_down(key("backspace"), clip);
        EXPECT_TRUE(back.stop && back.redraw);
        EXPECT_EQ(m.content, "x") << ch;
        EXPECT_EQ(m.caret(), 1u);
        // Assigning content directly does not move the selection, so the caret is set to 0 by hand
        // before delete is tried on the character after it.
        m.content = ch + "y";
        m.selected_range = {0, 0};
        m.on_key_down(key("delete"), clip);
        EXPECT_EQ(m.content, "y") << ch;
    }
}

// The two result flags are independent: stop keeps the key from going on to the window, redraw
// reports a visible change. A backspace at byte 0 or a delete at the end is stopped but changes
// nothing, so on_change must stay silent too.
TEST(TextInputModel, EdgesDoNothingButStillStop) {
    TextInputModel m("", "ab", false);
    FakeClipboard clip;
    int changes = 0;
    m.with_on_change([&](const std::string&) { ++changes; });
    m.selected_range = {0, 0};
    auto r = m.on_key_down(key("backspace"), clip);
    EXPECT_TRUE(r.stop);
    EXPECT_FALSE(r.redraw);
    m.selected_range = {2, 2};
    r = m.on_key_down(key("delete"), clip);
    EXPECT_TRUE(r.stop);
    EXPECT_FALSE(r.redraw);
    EXPECT_EQ(m.content, "ab");
    EXPECT_EQ(changes, 0);
    // Letters without a modifier and unknown keys go on to the window.
    EXPECT_FALSE(m.on_key_down(key("m"), clip).stop);
    EXPECT_FALSE(m.on_key_down(key("space"), clip).stop);
    EXPECT_FALSE(m.on_key_down(key("escape"), clip).stop);
    EXPECT_FALSE(m.on_key_down(key("z", true), clip).stop);
}

TEST(TextInputModel, SelectionCollapsesOnArrows) {
    TextInputModel m("", "hello", false);
    FakeClipboard clip;
    // The selection covers "ell". Left goes to its start, 1, and right to its end, 4; neither
    // steps one character further, to 0 or 5.
    m.selected_range = {1, 4};
    m.on_key_down(key("left"), clip);
    EXPECT_EQ(m.selected_range, (ByteRange{1, 1}));
    m.selected_range = {1, 4};
    m.on_key_down(key("right"), clip);
    EXPECT_EQ(m.selected_range, (ByteRange{4, 4}));
    m.on_key_down(key("home"), clip);
    EXPECT_EQ(m.caret(), 0u);
    m.on_key_down(key("end"), clip);
    EXPECT_EQ(m.caret(), 5u);
}

TEST(TextInputModel, SelectAllThenTypeReplaces) {
    TextInputModel m("", "old text", false);
    FakeClipboard clip;
    std::vector<std::string> changes;
    m.with_on_change([&](const std::string& t) { changes.push_back(t); });
    // Selecting all asks for a redraw but does not call on_change, which is why changes holds just
    // the one entry from the typing below.
    EXPECT_TRUE(m.on_key_down(cmd("a"), clip).redraw);
    EXPECT_TRUE(m.whole_text_selected());
    // With no explicit range and no marked text, the replacement goes to the selection, here all 8
    // bytes.
    m.replace_text_in_range(std::nullopt, "x");
    EXPECT_EQ(m.content, "x");
    EXPECT_EQ(m.caret(), 1u);
    EXPECT_EQ(changes, std::vector<std::string>{"x"});
    EXPECT_FALSE(m.whole_text_selected() && m.content.size() > 1);
}

TEST(TextInputModel, CopyCutPaste) {
    TextInputModel m("", "hello world", false);
    FakeClipboard clip;
    m.selected_range = {0, 5};
    m.on_key_down(key("c", true), clip);
    EXPECT_EQ(clip.text, "hello");
    // Copying left the selection in place, so the cut takes the same five bytes and leaves the
    // caret where they began.
    m.on_key_down(key("x", true), clip);
    EXPECT_EQ(m.content, " world");
    EXPECT_EQ(m.caret(), 0u);
    clip.text = "line1\nline2";
    m.on_key_down(cmd("v"), clip);
    EXPECT_EQ(m.content, "line1\nline2 world");  // line breaks kept
    clip.text.reset();
    EXPECT_TRUE(m.on_key_down(cmd("v"), clip).stop);  // empty clipboard: nothing, still stopped
    EXPECT_EQ(m.content, "line1\nline2 world");
}

TEST(TextInputModel, MaskedFieldNeverHandsOutItsText) {
    TextInputModel m("", "pass" + kEmoji, true);
    FakeClipboard clip;
    // One bullet per character: the text is 8 bytes and 6 UTF-16 units long but has 5 characters.
    EXPECT_EQ(m.displayed_text(), "•••••");
    m.on_key_down(cmd("a"), clip);
    m.on_key_down(cmd("c"), clip);
    // Cut is refused as a whole: it neither writes the clipboard nor removes the selected text.
    m.on_key_down(cmd("x"), clip);
    EXPECT_EQ(clip.writes, 0);
    EXPECT_EQ(m.content, "pass" + kEmoji);
    // The input method sees bullets only.
    EXPECT_EQ(m.ime_surrounding_text(), "•••••");
    Utf16Range adjusted;
    EXPECT_EQ(m.text_for_range({0, 6}, &adjusted), "•••••");
    // Paste still inserts.
    clip.text = "!";
    // Everything is still selected from the cmd("a") above; without collapsing the selection to
    // the end, the paste would replace the password instead of adding to it.
    m.selected_range = {m.content.size(), m.content.size()};
    m.on_key_down(cmd("v"), clip);
    EXPECT_EQ(m.content, "pass" + kEmoji + "!");
    auto parts = m.displayed_parts();
    EXPECT_EQ(parts.first, "••••••");
    EXPECT_EQ(parts.second, "");
}

TEST(TextInputModel, CompositionSequence) {
    TextInputModel m("", "ab", false);
    std::vector<std::string> changes;
    m.with_on_change([&](const std::string& t) { changes.push_back(t); });
    // With nothing marked yet, the text goes in at the caret, byte 2, so "zhong" is marked as
    // 2..7. The last argument is counted from the start of the new text, not of the field: 2 + 5
    // puts the caret at 7.
    m.replace_and_mark_text_in_range(std::nullopt, "zhong", Utf16Range{5, 5});
    EXPECT_EQ(m.content, "abzhong");
    EXPECT_EQ(m.marked_range, (ByteRange{2, 7}));
    EXPECT_EQ(m.marked_text_range(), (Utf16Range{2, 7}));
    EXPECT_EQ(m.selected_range, (ByteRange{7, 7}));
    m.replace_and_mark_text_in_range(std::nullopt, "中", std::nullopt);  // replaces the marked text
    EXPECT_EQ(m.content, "ab中");
    EXPECT_EQ(m.marked_range, (ByteRange{2, 5}));
    m.replace_text_in_range(std::nullopt, "中文");  // commit
    EXPECT_EQ(m.content, "ab中文");
    EXPECT_FALSE(m.marked_range);
    // The caret is at byte 8, after two letters and two characters of three bytes each, which is
    // unit 2 + 2 = 4.
    EXPECT_EQ(m.selected_text_range(), (Utf16Range{4, 4}));
    // Start, then cancel with an empty marked text.
    m.replace_and_mark_text_in_range(std::nullopt, "x", std::nullopt);
    // The empty text replaces the marked x and must leave no marked range behind, not even an
    // empty one.
    m.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
    EXPECT_EQ(m.content, "ab中文");
    EXPECT_FALSE(m.marked_range);
    EXPECT_EQ(m.caret(), m.content.size());
    // An explicit UTF-16 range: delete the emoji around the caret.
    m.content = "a" + kEmoji;
    m.selected_range = {5, 5};
    // Units 1..3 are bytes 1..5. An explicit range wins over the selection, which is empty here
    // and would delete nothing.
    m.replace_text_in_range(Utf16Range{1, 3}, "");
    EXPECT_EQ(m.content, "a");
    EXPECT_EQ(changes.back(), "a");
    Utf16Range adjusted;
    m.content = "a" + kEmoji + "b";
    // Unit 2 is the second half of the emoji, so the start moves on to b at unit 3; adjusted
    // reports the range that the returned text really covers.
    EXPECT_EQ(m.text_for_range({2, 4}, &adjusted), "b");
    EXPECT_EQ(adjusted, (Utf16Range{3, 4}));
}

TEST(TextInputModel, StaleRangesAreClampedNeverBroken) {
    TextInputModel m("", "中", false);
    FakeClipboard clip;
    // Tests and callers can set these fields to anything, so offsets are repaired when used: 1
    // drops to 0, the start of the character, and 99 is cut to 3. Left then collapses 0..3 to its
    // start.
    m.selected_range = {1, 99};  // inside the character and past the end
    m.marked_range = ByteRange{4, 50};
    m.on_key_down(key("left"), clip);
    EXPECT_EQ(m.selected_range, (ByteRange{0, 0}));
    m.replace_text_in_range(std::nullopt, "x");  // target: the stale marked range, clamped to 3..3
    EXPECT_EQ(m.content, "中x");
    m.marked_range = ByteRange{2, 1};  // inside the character, reversed: both ends move to 0
    m.replace_text_in_range(std::nullopt, "y");
    EXPECT_EQ(m.content, "y中x");
}

TEST(TextInputModel, EnterSubmitsAndKeepsText) {
    TextInputModel m("", "secret", true);
    FakeClipboard clip;
    EXPECT_TRUE(m.on_key_down(key("enter"), clip).stop);  // no callback: nothing visible
    std::string got;
    // The callback gets the real text even though the field is masked, and Enter does not empty
    // the field; whoever wants it empty has to call clear().
    m.with_on_submit([&](const std::string& t) { got = t; });
    m.on_key_down(key("enter"), clip);
    EXPECT_EQ(got, "secret");
    EXPECT_EQ(m.content, "secret");
}

TEST(TextInputModel, ClickClearAndDrawing) {
    TextInputModel m("Search", "hello", false);
    m.selected_range = {1, 1};
    // A click takes no position: wherever the caret was, it goes to the end. displayed_parts()
    // then splits the text at the caret.
    m.click();
    EXPECT_EQ(m.caret(), 5u);
    auto parts = m.displayed_parts();
    EXPECT_EQ(parts.first, "hello");
    m.selected_range = {2, 2};
    parts = m.displayed_parts();
    EXPECT_EQ(parts.first, "he");
    EXPECT_EQ(parts.second, "llo");
    int changes = 0;
    m.with_on_change([&](const std::string&) { ++changes; });
    m.marked_range = ByteRange{0, 1};
    // Clearing also resets the selection and drops the marked range, which would otherwise point
    // past the empty text. It does not call on_change, unlike edits made by typing.
    m.clear();
    EXPECT_EQ(m.content, "");
    EXPECT_EQ(m.selected_range, (ByteRange{0, 0}));
    EXPECT_FALSE(m.marked_range);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(m.whole_text_selected());  // empty text shows the placeholder, not a pill
}

}  // namespace
}  // namespace larkhome::app
