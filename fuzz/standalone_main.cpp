// A driver for the fuzz targets where libFuzzer is missing (g++ builds): runs
// every file named on the command line (or found in a named folder), then
// -runs=N inputs made by mutating them with a fixed seed. Enough for a smoke
// run in CI; long runs use the libFuzzer build (see fuzz/README.md).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void Run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::uint64_t g_state = 0x9E3779B97F4A7C15ull;
std::uint64_t Next() {
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return g_state;
}

std::string Mutate(std::string s) {
    static const char* kTokens[] = {"{",    "}",        "[",          "]",    "\"",
                                    ":",    ",",        "\\u0000",    "-",    "=",
                                    "\r\n", "--",       "bytes=",     "null", "9223372036854775807",
                                    "%00",  "\"type\"", "\"payload\""};
    const int steps = 1 + static_cast<int>(Next() % 4);
    for (int i = 0; i < steps; ++i) {
        const std::size_t at = s.empty() ? 0 : Next() % (s.size() + 1);
        switch (Next() % 5) {
            case 0:
                if (!s.empty() && at < s.size()) s[at] = static_cast<char>(Next());
                break;
            case 1: s.insert(at, kTokens[Next() % (sizeof kTokens / sizeof *kTokens)]); break;
            case 2:
                if (at < s.size()) s.erase(at, 1 + Next() % 8);
                break;
            case 3: s.insert(at, std::string(1 + Next() % 64, s.empty() ? '[' : s[Next() % s.size()])); break;
            default: s.resize(at);
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 0;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::strtol(argv[i] + 6, nullptr, 10);
            continue;
        }
        if (argv[i][0] == '-') continue;  // libFuzzer options mean nothing here
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i])) files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (corpus.empty()) corpus.emplace_back();
    for (const auto& c : corpus) Run(c);
    for (long i = 0; i < runs; ++i) Run(Mutate(corpus[static_cast<std::size_t>(Next() % corpus.size())]));
    std::printf("%zu corpus inputs and %ld mutations ran\n", corpus.size(), runs);
    return 0;
}
