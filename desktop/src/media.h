#pragma once
// Lyric side files: lookup next to an audio file, SRT to LRC conversion and LRC parsing.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome {

// One timed lyric line.
struct LyricLine {
    std::string text;      // trimmed, never empty
    double time_secs = 0;  // start time in seconds

    bool operator==(const LyricLine&) const = default;
};

namespace media {

// Side files larger than this are not read.
inline constexpr std::size_t kMaxLyricFileBytes = 4 * 1024 * 1024;

// A compiled, shared regular expression (PCRE2, UTF + UCP: \d and \s are Unicode classes).
class Pattern {
public:
    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
        // Capture groups 1..n; nullopt for a group that did not take part.
        std::vector<std::optional<std::string_view>> groups;
    };

    explicit Pattern(const char* pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // First match at or after byte offset `start`.
    [[nodiscard]] std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
    // Every non-overlapping match, left to right.
    [[nodiscard]] std::vector<Match> find_all(std::string_view subject) const;

private:
    void* code_ = nullptr;  // pcre2_code_8
    std::size_t groups_ = 0;
};

// "\[(\d{1,3}):(\d{2})(?:[.:](\d{1,3}))?\]": minutes, seconds, optional fraction.
const Pattern& lrc_line_regex();
// "^(\d{2}):(\d{2}):(\d{2})[,.](\d{2,3})\s*-->\s*\d{2}:\d{2}:\d{2}[,.]\d{2,3}".
const Pattern& srt_time_regex();

// Reads one candidate side file whole; nullopt when it is missing or unreadable.
using LyricFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The default reader: regular files of at most kMaxLyricFileBytes, links followed; never
// blocks on a FIFO.
std::optional<std::string> read_lyric_file(const std::string& path);

// Finds the LRC or SRT side file of an audio file and returns it as LRC text (SRT converted);
// the empty text when there is none. Reads files only.
std::string find_and_convert_lyric(const std::filesystem::path& audio_path);
// The same with every candidate read through `reader` (for example one that applies the
// sandbox check to each side file).
std::string find_and_convert_lyric(const std::filesystem::path& audio_path, const LyricFileReader& reader);

// SRT subtitles to LRC lines, one "[mm:ss.xx]text\n" per text line of a cue.
std::string srt_to_lrc(std::string_view srt);

// LRC text to lyric lines sorted by time (stable).
std::vector<LyricLine> parse_lrc(std::string_view lrc);

}  // namespace media
}  // namespace larkhome
