/*
 * Fills "{}" holes in a template and does the reverse, recovering the hole contents from a
 * finished text. The recovered pieces are views into that text, so it must outlive them.
 */
#include "larkhome/common/text_template.h"

namespace larkhome::text {

std::string fill(std::string_view templ, std::span<const std::string_view> args) {
    std::string out;
    out.reserve(templ.size() + 16);
    auto arg = args.begin();
    std::size_t pos = 0;
    while (pos < templ.size()) {
        const auto hole = templ.find("{}", pos);
        // Holes beyond the last argument stay as literal "{}", and surplus arguments are ignored.
        if (hole == std::string_view::npos || arg == args.end()) {
            out.append(templ.substr(pos));
            break;
        }
        out.append(templ.substr(pos, hole - pos));
        out.append(*arg++);
        pos = hole + 2;
    }
    return out;
}

std::optional<std::vector<std::string_view>> match_template(std::string_view templ, std::string_view text) {
    constexpr std::string_view kHole = "{}";
    std::vector<std::string_view> holes;
    auto hole = templ.find(kHole);
    // The literal start must be there as it is.
    const std::string_view head = templ.substr(0, hole);
    if (!text.starts_with(head)) return std::nullopt;
    std::size_t at = head.size();
    while (hole != std::string_view::npos) {
        const std::size_t piece_start = hole + kHole.size();
        const auto next = templ.find(kHole, piece_start);
        const std::string_view piece = templ.substr(piece_start, next - piece_start);
        if (next == std::string_view::npos) {
            // The last literal piece ends the text.
            if (text.size() < at + piece.size() || !text.ends_with(piece)) return std::nullopt;
            holes.push_back(text.substr(at, text.size() - piece.size() - at));
            return holes;
        }
        // A middle piece matches at its first occurrence, with no backtracking. Between adjacent
        // holes the piece is empty, so the earlier hole gets an empty text.
        const auto found = piece.empty() ? at : text.find(piece, at);
        if (found == std::string_view::npos) return std::nullopt;
        holes.push_back(text.substr(at, found - at));
        at = found + piece.size();
        hole = next;
    }
    // Reached only for a template without holes, which must equal the whole text.
    if (at != text.size()) return std::nullopt;
    return holes;
}

}  // namespace larkhome::text
