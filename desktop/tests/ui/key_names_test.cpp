// Qt key events as the window's key names, and what counts as typed text.
#include "ui/key_names.h"

#include <gtest/gtest.h>

namespace larkhome::ui {
namespace {

// Runs key_down_from over a table of key code, modifiers and text, then checks which input
// typed_text hands back as text. Letters are named in lower case from the key code, so Control+M
// is still "m" although its text is "\r", while the comma is named from its text. A modifier
// pressed alone, or an unknown key without text, gives no key at all.
TEST(KeyNames, QtKeysToNames) {
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers mods;
        const char* text;
        std::optional<std::string> expected;
        bool control;
    } cases[] = {
        {"escape", Qt::Key_Escape, {}, "\x1b", "escape", false},
        {"return", Qt::Key_Return, {}, "\r", "enter", false},
        {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, "\r", "enter", false},
        {"space", Qt::Key_Space, {}, " ", "space", false},
        {"letter from the key code", Qt::Key_M, Qt::ControlModifier, "\r", "m", true},
        {"upper-case letter", Qt::Key_P, Qt::ShiftModifier, "P", "p", false},
        {"digit", Qt::Key_7, {}, "7", "7", false},
        {"punctuation from the text", Qt::Key_Comma, {}, ",", ",", false},
        {"control alone", Qt::Key_Control, Qt::ControlModifier, "", std::nullopt, false},
        {"shift alone", Qt::Key_Shift, Qt::ShiftModifier, "", std::nullopt, false},
        {"no text, unknown key", Qt::Key_F13, {}, "", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto k = key_down_from(c.key, c.mods, QString::fromLatin1(c.text));
        // Stops the test on a mismatch, because a key where none was expected would go on to
        // dereference an empty c.expected below.
        ASSERT_EQ(k.has_value(), c.expected.has_value()) << c.name;
        if (!k) continue;
        EXPECT_EQ(k->key, *c.expected) << c.name;
        EXPECT_EQ(k->control, c.control) << c.name;
    }
    EXPECT_TRUE(key_down_from(Qt::Key_C, Qt::MetaModifier, "c")->command);
}

TEST(KeyNames, TypedTextIsPrintableWithoutControlOrMeta) {
    EXPECT_EQ(typed_text({}, QStringLiteral(" ")), QStringLiteral(" "));
    EXPECT_EQ(typed_text(Qt::ShiftModifier, QStringLiteral("A")), QStringLiteral("A"));
    // The emoji takes two UTF-16 units in a QString, so a check made one QChar at a time would see
    // only surrogate halves.
    EXPECT_EQ(typed_text({}, QString::fromUtf8("😀")), QString::fromUtf8("😀"));
    EXPECT_FALSE(typed_text(Qt::ControlModifier, QStringLiteral("a")));
    // Escape and Return do carry text, but it is a control character, so it must not be inserted.
    EXPECT_FALSE(typed_text({}, QStringLiteral("\x1b")));
    EXPECT_FALSE(typed_text({}, QStringLiteral("\r")));
    EXPECT_FALSE(typed_text({}, QString()));
}

}  // namespace
}  // namespace larkhome::ui
