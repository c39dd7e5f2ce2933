// Sizes in the window do not follow the user's numeric locale. QApplication sets the C locale
// from the environment when it starts, so the case is only real with one alive: this test has
// its own main, which builds a German locale (decimal comma) with localedef and starts Qt in it.
#include "app/file_size.h"
#include "larkhome/testing/files.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace larkhome::app {
namespace {

// Whether the process really prints numbers with a comma now.
bool comma_locale_active() {
    char buf[16];
    // A failed print leaves `buf` unset: it is read only after "1.5" or "1,5" came out whole.
    return std::snprintf(buf, sizeof buf, "%.1f", 1.5) == 3 && std::string(buf) == "1,5";
}

TEST(FileSizeUnderQt, CommaLocaleDoesNotReachTheSizes) {
    if (!comma_locale_active()) GTEST_SKIP() << "no comma locale could be made (localedef)";
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {{1536, "1.5 KB"},
                          {12 * 1024 * 1024 + 100, "12.0 MB"},
                          {1024ull * 1024 * 1024, "1.00 GB"},
                          {5ull * 1024 * 1024 * 1024 + 512ull * 1024 * 1024, "5.50 GB"},
                          {999, "999 B"}};
    for (const auto& c : cases) EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace larkhome::app

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A private copy of de_DE.UTF-8, so the test needs no locale installed on the machine.
    larkhome::testing::TempDir locales("lh-locale");
    const std::string dir = locales.path().string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (!GTEST_FLAG_GET(list_tests) && std::system(command.c_str()) == 0) {
        ::setenv("LOCPATH", dir.c_str(), 1);
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);  // sets the C locale from LC_ALL
    return RUN_ALL_TESTS();
}
