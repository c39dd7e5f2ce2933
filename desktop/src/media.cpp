/*
 * Turns the lyric side file of an audio file into timed lines. The lookup derives candidate names
 * from the audio path, reads them through a replaceable reader, and returns the first one with
 * usable text as LRC. SRT content goes through a converter that writes LRC tags, so the LRC parser
 * is the one place that produces timed lines. Both formats are split by the same line walker and
 * matched by shared patterns that are compiled once. Matches hold views into the searched text,
 * which must outlive them.
 */
#include "media.h"

#include "larkhome/common/utf8.h"
#include "platform/fs.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace larkhome::media {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Removes repeated marks as well as a single one, so a file that was given a second mark still
// starts with its real text.
std::string_view skip_boms(std::string_view text) {
    while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    return text;
}

// Splits at "\n", dropping one "\r" right before it; a last line without "\n" counts.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The "\r" is dropped only as part of a "\r\n" pair. A last line without "\n" keeps a
        // trailing "\r", which the callers here remove by trimming.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// A captured number: plain ASCII decimal digits, else 0.
std::optional<unsigned long long> ascii_number(std::optional<std::string_view> group) {
    // At most 18 digits stay below 10^18, so the sum cannot overflow 64 bits. The size is in
    // bytes, and a non-ASCII digit accepted by \d is rejected in the loop below.
    if (!group || group->empty() || group->size() > 18) return std::nullopt;
    unsigned long long v = 0;
    for (char c : *group) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // Steps over one lead byte and then its continuation bytes (10xxxxxx) per character, so the
    // cut never splits a character. With "456" and n = 2, i ends at 2 and the result is "45".
    std::size_t i = 0;
    while (i < text.size() && n > 0) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return text.substr(0, i);
}

// The extension of the last component, after its last dot; none for a name whose only dot is
// its first character, and none for "." and "..".
std::optional<std::string> extension_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.find_last_of('.');
    // "a.tar.gz" gives "gz", ".mp3" gives none, and "song." gives an empty extension, which the
    // lookup treats like none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

enum class Kind { Lrc, Srt };

}  // namespace

Pattern::Pattern(const char* pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // With PCRE2_MATCH_INVALID_UTF, a subject holding broken UTF-8 is still searched in its valid
    // stretches instead of failing the whole match.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code) throw std::logic_error("invalid built-in pattern");
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; failure is harmless
    std::uint32_t count = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    code_ = code;
    groups_ = count;
}

Pattern::~Pattern() { pcre2_code_free(as_code(code_)); }

// The groups of the result are views into the subject, so the subject must stay alive and
// unchanged while the match is used. A failed allocation or a matching error looks the same to the
// caller as no match.
std::optional<Pattern::Match> Pattern::find(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
    if (!md) return std::nullopt;
    const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               start, 0, md, nullptr);
    std::optional<Match> out;
    // On success rc is one more than the highest group that took part, and it is negative for no
    // match or an error. The match data is sized from the pattern, so it has room for all groups.
    if (rc > 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        Match m;
        m.begin = ov[0];
        m.end = ov[1];
        // Adds one entry per group of the pattern, even for trailing groups that rc does not
        // cover. That is why parse_lrc can index groups[2] when a tag has no fraction.
        for (std::size_t g = 1; g <= groups_; ++g) {
            if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
                m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
            else
                m.groups.emplace_back(std::nullopt);
        }
        out = std::move(m);
    }
    pcre2_match_data_free(md);
    return out;
}

std::vector<Pattern::Match> Pattern::find_all(std::string_view subject) const {
    std::vector<Match> all;
    std::size_t pos = 0;
    while (auto m = find(subject, pos)) {
        // Neither pattern can match the empty text, so every match moves forward.
        pos = m->end > m->begin ? m->end : m->end + 1;
        all.push_back(std::move(*m));
        if (pos > subject.size()) break;
    }
    return all;
}

const Pattern& lrc_line_regex() {
    // Compiled on the first call and then shared; the language makes this initialisation safe when
    // several threads arrive at once.
    static const Pattern p(R"(\[(\d{1,3}):(\d{2})(?:[.:](\d{1,3}))?\])");
    return p;
}

const Pattern& srt_time_regex() {
    static const Pattern p(R"(^(\d{2}):(\d{2}):(\d{2})[,.](\d{2,3})\s*-->\s*\d{2}:\d{2}:\d{2}[,.]\d{2,3})");
    return p;
}

std::optional<std::string> read_lyric_file(const std::string& path) {
    std::error_code ec;
    return platform::read_regular_file(path, kMaxLyricFileBytes, ec);
}

std::string find_and_convert_lyric(const std::filesystem::path& audio_path) {
    return find_and_convert_lyric(audio_path, read_lyric_file);
}

std::string find_and_convert_lyric(const std::filesystem::path& audio_path, const LyricFileReader& reader) {
    const std::string& raw = audio_path.native();
    std::optional<std::string> ext = extension_of(raw);
    // An extension that is not valid UTF-8 could not match the end of the lossy name below, so it
    // counts as none and the base stays the full name.
    if (ext && !utf8::is_valid(*ext)) ext.reset();
    const std::string full = utf8::lossy(raw);
    std::string_view base = full;
    if (ext && !ext->empty()) {
        const std::string suffix = "." + *ext;
        // Strips the suffix as often as it repeats: "song.mp3" and "song.mp3.mp3" both become
        // "song".
        while (base.size() >= suffix.size() && base.substr(base.size() - suffix.size()) == suffix)
            base.remove_suffix(suffix.size());
    }
    const std::string b(base);
    // The order is the priority: all LRC names come before any SRT name. For "song.mp3" the list
    // starts with "song.lrc", "song.mp3.lrc" and "song.LRC".
    const std::pair<std::string, Kind> candidates[] = {
        {b + ".lrc", Kind::Lrc}, {full + ".lrc", Kind::Lrc}, {b + ".LRC", Kind::Lrc},
        {b + ".srt", Kind::Srt}, {full + ".srt", Kind::Srt}, {b + ".SRT", Kind::Srt},
    };
    for (const auto& [candidate, kind] : candidates) {
        std::optional<std::string> content = reader(candidate);
        // A candidate that is unreadable, not UTF-8 or blank does not end the search; the next
        // name gets its turn.
        if (!content || !utf8::is_valid(*content)) continue;
        const std::string_view body = skip_boms(*content);
        if (utf8::trim(body).empty()) continue;
        if (kind == Kind::Lrc) return std::string(body);
        return srt_to_lrc(body);
    }
    return {};
}

// Walks the lines with one piece of state, the tag of the current cue. A time line sets it, a
// blank line clears it, and text seen while it is unset is dropped.
std::string srt_to_lrc(std::string_view srt) {
    std::string out;
    std::optional<std::string> tag;
    for_each_line(srt, [&](std::string_view raw_line) {
        const std::string_view line = utf8::trim(raw_line);
        if (line.empty()) {
            tag.reset();
            return;
        }
        // Only digits before the time line are a cue number. Once a tag is set, a line such as
        // "1984" is subtitle text and is kept.
        if (!tag && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return;  // a cue number
        }
        if (auto m = srt_time_regex().find(line)) {
            const auto hours = ascii_number(m->groups[0]).value_or(0);
            const auto minutes = ascii_number(m->groups[1]).value_or(0);
            // LRC tags have no hours, so these are folded into the minutes: "01:02:03,456" becomes
            // "[62:03.45]". The fraction is cut to two characters, not rounded.
            std::string first = std::to_string(hours * 60 + minutes);
            if (first.size() < 2) first.insert(0, 2 - first.size(), '0');
            tag = "[" + first + ":" + std::string(*m->groups[2]) + "." +
                  std::string(first_chars(*m->groups[3], 2)) + "]";
            return;
        }
        if (tag) {
            // Every text line of a cue repeats the tag, so a cue of two lines becomes two LRC
            // lines with the same time.
            out += *tag;
            out += line;
            out += '\n';
        }
    });
    return out;
}

std::vector<LyricLine> parse_lrc(std::string_view lrc) {
    std::vector<LyricLine> lines;
    for_each_line(lrc, [&](std::string_view raw_line) {
        const std::string_view line = utf8::trim(raw_line);
        if (line.empty()) return;
        const auto matches = lrc_line_regex().find_all(line);
        if (matches.empty()) return;
        // The text starts after the last tag, and each tag of the line gets its own copy:
        // "[00:12.50][01:02]Hello" yields "Hello" at 12.5 and at 62 seconds. Lines without a time
        // tag were skipped above.
        const std::string_view text = utf8::trim(line.substr(matches.back().end));
        if (text.empty()) return;
        for (const auto& m : matches) {
            const double minutes = static_cast<double>(ascii_number(m.groups[0]).value_or(0));
            const double seconds = static_cast<double>(ascii_number(m.groups[1]).value_or(0));
            double fraction = 0;
            if (auto f = ascii_number(m.groups[2])) {
                const std::size_t digits = m.groups[2]->size();
                // The digit count sets the scale: "5" is 0.5, "05" is 0.05 and "050" is also 0.05.
                const double div = digits == 1 ? 10.0 : digits == 2 ? 100.0 : 1000.0;
                fraction = static_cast<double>(*f) / div;
            }
            lines.push_back(LyricLine{std::string(text), (minutes * 60.0 + seconds) + fraction});
        }
    });
    // Repeated tags put later times ahead of earlier ones, so sorting is needed. Being stable, it
    // keeps lines with equal times, such as those of one cue, in file order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.time_secs < b.time_secs; });
    return lines;
}

}  // namespace larkhome::media
