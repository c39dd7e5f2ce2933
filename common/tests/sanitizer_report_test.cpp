// A sanitizer report of a relay child must end its test: the harness finds one in the output.
#include "larkhome/testing/relay_process.h"

#include <gtest/gtest.h>

#include <string>

namespace larkhome::testing {
namespace {

// One harness output and the first line of the report expected in it; the name ends the generated
// test name, hence the underscores.
struct ReportCase {
    const char* name;
    const char* output;
    const char* first_line;  // "" = no report
};

class SanitizerReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SanitizerReport, FoundFromTheStartOfItsLine) {
    // Cuts the report at its first line break. Without one, find gives npos and substr keeps the
    // whole text, so an empty report compares equal to "".
    const std::string report = find_sanitizer_report(GetParam().output);
    EXPECT_EQ(report.substr(0, report.find('\n')), GetParam().first_line);
}

// The address and thread rows put log text before the report, which must not be included. In the
// undefined row the words "runtime error" come mid-line, yet the result must begin with the source
// position in front of them.
INSTANTIATE_TEST_SUITE_P(
    Outputs, SanitizerReport,
    ::testing::Values(ReportCase{"clean_log", "2026/01/01 start\n[LARKHOME] 200 GET /api/health\n", ""},
                      ReportCase{"address",
                                 "log line\n==42==ERROR: AddressSanitizer: heap-use-after-free on x\n#0 f\n",
                                 "==42==ERROR: AddressSanitizer: heap-use-after-free on x"},
                      ReportCase{"leak", "==7==ERROR: LeakSanitizer: detected memory leaks\n",
                                 "==7==ERROR: LeakSanitizer: detected memory leaks"},
                      ReportCase{"thread", "a\nWARNING: ThreadSanitizer: data race (pid=9)\n",
                                 "WARNING: ThreadSanitizer: data race (pid=9)"},
                      ReportCase{"undefined", "../server/x.cpp:3:5: runtime error: signed integer overflow\n",
                                 "../server/x.cpp:3:5: runtime error: signed integer overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkhome::testing
