/*
 * Turns request text into the values that a relayed reply or upload needs: a byte range, a
 * Content-Disposition value, a category and a bare file name. The functions share no state and can
 * be called in any order. Input that doesn't fit falls back to a default, such as the whole file
 * or an empty name, rather than being reported as an error.
 */
#include "handlers/relay_parts.h"

#include "larkhome/common/media_types.h"
#include "larkhome/common/text.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace larkhome::server::handlers {
namespace {

// A signed 64-bit decimal number, optionally with a sign; nothing else.
std::optional<std::int64_t> ReadNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // from_chars accepts a minus but not a plus, so the plus is taken off here.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects overflow as well as trailing text: "12a" stops before the end and gives nullopt.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ByteRange ParseByteRange(std::string_view header, std::int64_t size) {
    // A desktop may report any size: below zero counts as empty, so the
    // arithmetic below never leaves the 64-bit range.
    size = std::max<std::int64_t>(size, 0);
    ByteRange r;
    r.first = 0;
    r.last = size - 1;
    r.partial = false;
    // Without a usable prefix the whole file is returned, with partial left false.
    if (header.size() <= 5 || header.substr(0, 6) != "bytes=") return r;
    std::vector<std::string_view> pieces;
    std::string_view rest = header.substr(6);
    // Splits at each dash and always yields at least one piece, so pieces[0] below exists. "5-9"
    // gives "5" and "9", "-500" gives "" and "500".
    for (;;) {
        auto dash = rest.find('-');
        pieces.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    if (!pieces[0].empty()) {
        if (auto n = ReadNumber(pieces[0])) {
            r.first = *n;
            r.partial = true;
        } else {
            r.first = 0;
            r.partial = false;
        }
    }
    if (pieces.size() > 1 && !pieces[1].empty()) {
        if (auto n = ReadNumber(pieces[1])) {
            if (pieces[0].empty()) {
                // Suffix form, the last n bytes: "-500" of 2000 gives 1500 to 1999. A suffix
                // longer than the file starts at 0. The piece holds no dash, so n isn't negative
                // and the subtraction can't overflow.
                r.first = std::max<std::int64_t>(0, size - *n);
                r.last = size - 1;
                r.partial = true;
            } else if (*n >= r.first) {
                // An end below the start is ignored: "50-20" of 100 bytes gives 50 to 99.
                r.last = *n;
                r.partial = true;
            }
        }
    }
    // Cuts only the end. A start past the size is kept, so that Unsatisfiable can see it.
    if (r.last >= size && size > 0) r.last = size - 1;
    return r;
}

// Builds both forms in one go: "é.txt" gives the fallback "_.txt" and the extended value
// "%C3%A9.txt".
std::string ContentDisposition(std::string_view disposition, std::string_view name) {
    std::string fallback;
    bool ascii = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            ascii = false;
            // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
            if ((c & 0xC0) != 0x80) fallback.push_back('_');
            continue;
        }
        if (c < 0x20 || c == 0x7F) continue;  // CR, LF and other controls never reach the header
        if (c == '"' || c == '\\') fallback.push_back('\\');
        fallback.push_back(static_cast<char>(c));
    }
    std::string out(disposition);
    out += "; filename=\"";
    out += fallback;
    out += '"';
    if (!ascii) {
        out += "; filename*=UTF-8''";
        // Walks the raw name, not the fallback, so control characters dropped above appear here
        // percent-encoded.
        for (char ch : name) {
            const auto c = static_cast<unsigned char>(ch);
            const bool attr =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
            if (attr) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(text::kHexUpper[c >> 4]);
                out.push_back(text::kHexUpper[c & 0x0F]);
            }
        }
    }
    return out;
}

// Only the last component is searched for a dot, so "a.b/readme" is "file", and "x.tar.gz" is
// judged by "gz".
std::string UploadCategory(std::string_view filename) {
    auto slash = filename.rfind('/');
    std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return "file";
    return media::kind_of_extension(base.substr(dot + 1)).type;
}

std::string UploadBaseName(std::string_view filename) {
    while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
    auto slash = filename.rfind('/');
    std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    // These name directories, not files, so they count as no name.
    if (base == "." || base == "..") return {};
    return std::string(base);
}

}  // namespace larkhome::server::handlers
