/*
 * Checks how files are shown or opened through desktop helper programs, with small shell scripts
 * in temporary folders taking the place of the real tools. DesktopTools holds the paths in the
 * order gdbus, xdg-open, gio, and a path that does not exist acts as a tool that is not installed.
 * The scripts log their arguments or write an error and exit with a chosen code. A helper may
 * still be running when the call returns, so results are waited for and not read at once.
 */
#include "platform/desktop_open.h"
#include "test_util.h"

#include "larkhome/testing/wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace larkhome;
using namespace larkhome::platform;
using larkhome::test::read_file;
using larkhome::test::TempDir;
using larkhome::test::write_file;
namespace fs = std::filesystem;

namespace {

// A stand-in helper that appends its arguments to a file and exits with `code`.
fs::path fake_tool(const TempDir& dir, const std::string& name, int code) {
    fs::path p = dir / name;
    // Each argument is followed by '|', which makes spaces inside an argument and empty arguments
    // visible. The newline from echo comes last and marks a finished log entry.
    write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> '" +
                      (dir / (name + ".log")).string() + "'\necho >> '" + (dir / (name + ".log")).string() +
                      "'\nexit " + std::to_string(code) + "\n");
    // Without the execute permission the script would count as a missing tool.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Waits up to 5 seconds for the file and then up to half a second for its newline. After that it
// returns what is there, so a timeout appears as a text mismatch in the caller.
std::string wait_for_file(const fs::path& p) {
    for (int i = 0; i < 500 && !fs::exists(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The shell creates the log before the arguments are written, so its existence alone does not
    // mean it is complete.
    for (int i = 0; i < 50 && read_file(p).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_file(p);
}

}  // namespace

TEST(DesktopOpen, FileUriIsPercentEncoded) {
    // Slashes stay, the space becomes %20 and the Chinese character becomes its three UTF-8 bytes,
    // E4 B8 AD.
    EXPECT_EQ(file_uri("/home/u/My Music/中.mp3"), "file:///home/u/My%20Music/%E4%B8%AD.mp3");
}

TEST(DesktopOpen, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
    TempDir dir;
    DesktopTools ok{fake_tool(dir, "gdbus", 0), fake_tool(dir, "xdg-open", 0)};
    ASSERT_TRUE(reveal_in_file_manager("/music/a b.mp3", ok).ok());
    // The "||" at the end is an empty last argument: ShowItems takes a startup id after the list
    // of URIs.
    EXPECT_EQ(wait_for_file(dir / "gdbus.log"),
              "call|--session|--dest|org.freedesktop.FileManager1|--object-path|"
              "/org/freedesktop/FileManager1|--method|org.freedesktop.FileManager1.ShowItems|"
              "['file:///music/a%20b.mp3']||\n");

    TempDir dir2;
    // gdbus starts but exits with 1, so its exit code has to be awaited before the fallback.
    // xdg-open then gets the parent folder, "/music", as it cannot select a file.
    DesktopTools refused{fake_tool(dir2, "gdbus", 1), fake_tool(dir2, "xdg-open", 0)};
    ASSERT_TRUE(reveal_in_file_manager("/music/a.mp3", refused).ok());
    EXPECT_EQ(wait_for_file(dir2 / "xdg-open.log"), "/music|\n");

    DesktopTools missing{dir2 / "none1", dir2 / "none2"};
    auto r = reveal_in_file_manager("/music/a.mp3", missing);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("No such file"), std::string::npos);
}

TEST(DesktopOpen, OpenWithDefaultAppTriesXdgOpenThenGio) {
    TempDir dir;
    // Both openers are present, and xdg-open has to win. The gdbus slot plays no part in opening.
    DesktopTools tools{dir / "none", fake_tool(dir, "xdg-open", 0), fake_tool(dir, "gio", 0)};
    ASSERT_TRUE(open_with_default_app("/docs/x.pdf", tools).started());
    EXPECT_EQ(wait_for_file(dir / "xdg-open.log"), "/docs/x.pdf|\n");

    TempDir dir2;
    DesktopTools only_gio{dir2 / "none", dir2 / "no-xdg-open", fake_tool(dir2, "gio", 0)};
    ASSERT_TRUE(open_with_default_app("/docs/y.pdf", only_gio).started());
    // gio needs the word "open" before the path, while xdg-open takes the path alone.
    EXPECT_EQ(wait_for_file(dir2 / "gio.log"), "open|/docs/y.pdf|\n");
}

TEST(DesktopOpen, NoOpenerInstalledNamesWhatWasTried) {
    TempDir dir;
    const auto outcome =
        open_with_default_app("/docs/x.pdf", DesktopTools{dir / "a", dir / "xdg-open", dir / "gio"});
    EXPECT_EQ(outcome.status, OpenOutcome::Status::NoOpener);
    // Lists the two openers in the order tried; the gdbus path "a" is not among them.
    EXPECT_EQ(outcome.detail, (dir / "xdg-open").string() + ", " + (dir / "gio").string());
    // A file that is there but not a program counts as missing too.
    write_file(dir / "xdg-open", "not a program");
    EXPECT_EQ(
        open_with_default_app("/docs/x.pdf", DesktopTools{dir / "a", dir / "xdg-open", dir / "gio"}).status,
        OpenOutcome::Status::NoOpener);
}

namespace {
// A stand-in opener that writes `lines` on its error stream and exits with `code`.
fs::path talking_opener(const TempDir& dir, const std::string& lines, int code) {
    fs::path p = dir / "xdg-open";
    // The text becomes the format of the shell's printf, so \n has to arrive as two characters,
    // and a '%' or a single quote in it would be interpreted.
    write_file(p, "#!/bin/sh\nprintf '" + lines + "' >&2\nexit " + std::to_string(code) + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}
}  // namespace

// The opener runs (Started), finds no program for the type and exits with an error: its last
// line reaches the caller once, from a thread of its own; without a line, how it ended does.
TEST(DesktopOpen, AnOpenerThatExitsWithAnErrorIsReported) {
    struct Case {
        std::string written;
        int code;
        std::string told;
    };
    const Case cases[] = {
        {"warning: no DE\\nxdg-open: no method available for opening x.zzz\\n\\n", 3,
         "xdg-open: no method available for opening x.zzz"},
        {"", 4, "exit code 4"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DesktopTools tools{dir / "none", talking_opener(dir, c.written, c.code), dir / "no-gio"};
        // The callback runs on another thread and holds references to these two, so the test waits
        // for it before they go out of scope.
        std::mutex mutex;
        std::vector<std::string> told;
        const auto outcome = open_with_default_app("/docs/x.zzz", tools, [&](std::string message) {
            std::lock_guard lock(mutex);
            told.push_back(std::move(message));
        });
        ASSERT_TRUE(outcome.started());
        ASSERT_TRUE(larkhome::testing::eventually([&] {
            std::lock_guard lock(mutex);
            return !told.empty();
        }));
        std::lock_guard lock(mutex);
        // Compares the whole list, so a second message that had already arrived would fail as
        // well.
        EXPECT_EQ(told, std::vector<std::string>{c.told});
    }
}

TEST(DesktopOpen, FailureTextIsTheLastLineWritten) {
    // The first number is the exit code, the second the signal; the pair -1 and 9 below is a
    // helper ended by signal 9.
    const ExitStatus three{3, 0};
    EXPECT_EQ(opener_failure_text("", three), "exit code 3");
    EXPECT_EQ(opener_failure_text(" \n\t\n", three), "exit code 3");
    // Spaces and the carriage return are cut from both ends while the space inside "b c" stays.
    // Lines of nothing but white space count as unwritten.
    EXPECT_EQ(opener_failure_text("a\n  b c  \r\n", three), "b c");
    EXPECT_EQ(opener_failure_text("only line", ExitStatus{-1, 9}), "only line");
    EXPECT_EQ(opener_failure_text("", ExitStatus{-1, 9}), "signal 9");
    // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, so the message stays valid text.
    EXPECT_EQ(opener_failure_text("bad \xff byte", three), "bad \xEF\xBF\xBD byte");
}
