// A file is listed once per path text: repeats through overlapping roots and through names
// that read the same once invalid bytes are replaced, and no false repeats between roots
// whose texts merely begin alike.
#include "scanner.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace larkhome;
using namespace std::chrono_literals;
using larkhome::test::TempDir;
using larkhome::test::write_file;
namespace fs = std::filesystem;

namespace {

struct RepeatCase {
    const char* name;
    std::vector<std::string> files;   // relative to the temp folder
    std::vector<std::string> roots;   // relative to the temp folder ("" for the folder itself)
    std::vector<std::string> listed;  // expected paths, relative, sorted
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class ScannerRepeats : public ::testing::TestWithParam<RepeatCase> {};

}  // namespace

TEST_P(ScannerRepeats, EachTextListedOnce) {
    TempDir tmp;
    const platform::Folders folders{tmp / "home", tmp.path(), std::nullopt, tmp.path()};
    for (const auto& f : GetParam().files) write_file(tmp / f, "x");
    std::vector<std::string> roots;
    for (const auto& r : GetParam().roots)
        roots.push_back(r.empty() ? tmp.path().string() : (tmp / r).string());
    const auto items = scanner::scan_folders(roots, 1, "dev_pc_abcdef01", 45s, folders);
    std::vector<std::string> listed;
    listed.reserve(items.size());
    for (const auto& item : items) listed.push_back(item.path.substr(tmp.path().string().size() + 1));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScannerRepeats,
    ::testing::Values(RepeatCase{"nested_root_after_parent",
                                 {"m/a.mp3", "m/sub/b.mp3"},
                                 {"m", "m/sub"},
                                 {"m/a.mp3", "m/sub/b.mp3"}},
                      RepeatCase{"nested_root_before_parent",
                                 {"m/a.mp3", "m/sub/b.mp3"},
                                 {"m/sub", "m"},
                                 {"m/a.mp3", "m/sub/b.mp3"}},
                      RepeatCase{"same_root_twice", {"m/a.mp3"}, {"m", "m"}, {"m/a.mp3"}},
                      RepeatCase{"roots_that_only_begin_alike",
                                 {"music/a.mp3", "music2/a.mp3"},
                                 {"music", "music2"},
                                 {"music/a.mp3", "music2/a.mp3"}},
                      // "\xEF\xBF\xBD" is the replacement character itself: both names read "x\uFFFD.mp3".
                      RepeatCase{"replaced_byte_meets_its_twin",
                                 {"m/x\xFF.mp3", "m/x\xEF\xBF\xBD.mp3", "m/other.mp3"},
                                 {"m"},
                                 {"m/other.mp3", "m/x\xEF\xBF\xBD.mp3"}},
                      RepeatCase{"replaced_bytes_in_two_names",
                                 {"m/y\xFE.mp3", "m/y\xFF.mp3", "m/z.mp3"},
                                 {"m"},
                                 {"m/y\xEF\xBF\xBD.mp3", "m/z.mp3"}}),
    [](const auto& info) { return std::string(info.param.name); });
