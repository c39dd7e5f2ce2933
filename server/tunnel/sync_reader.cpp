/*
 * Parses a catalogue message in one forward pass over the caller's text, writing values straight
 * into records. Control descends from Message through Payload and Record to Value, and from there
 * to String or Number, all moving one shared cursor toward a fixed end. A false at a lower level
 * is passed up and ends the parse; the cursor is not put back, so a Reader serves one text once.
 * ReadSyncMessage turns that false, or an exception while memory is taken, into nullopt, so
 * half-filled records do not reach its caller. LooksLikeSyncMessage stands apart from the parser
 * and compares just the opening bytes.
 */
#include "tunnel/sync_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace larkhome::server::tunnel {
namespace {

// Field order: id, user_id, device_id, name, folder, type, path, size, mime_type, duration, thumbnail.
constexpr int kFields = 11;
// The index here is the field number used by IsNumberField, TextField, NumberField and the bits of
// `seen` in Record, so a reordered or inserted name must be matched in each of them.
constexpr std::string_view kFieldNames[kFields] = {"id",        "user_id",  "device_id", "name",
                                                   "folder",    "type",     "path",      "size",
                                                   "mime_type", "duration", "thumbnail"};
// Must name the same fields as NumberField: Value relies on it to turn away a quoted value before
// it dereferences TextField's result, which is null for these.
constexpr bool IsNumberField(int f) { return f == 1 || f == 7 || f == 9; }

std::string* TextField(SyncRecord& r, int f) {
    switch (f) {
        case 0: return &r.id;
        case 2: return &r.device_id;
        case 3: return &r.name;
        case 4: return &r.folder;
        case 5: return &r.type;
        case 6: return &r.path;
        case 8: return &r.mime_type;
        case 10: return &r.thumbnail;
        default: return nullptr;
    }
}

// Null for a text field; Number tells that apart from an unknown key by its `known` argument.
long long* NumberField(SyncRecord& r, int f) {
    switch (f) {
        case 1: return &r.user_id;
        case 7: return &r.size;
        case 9: return &r.duration;
        default: return nullptr;
    }
}

// Strict JSON (RFC 8259, UTF-8 checked as the general reader checks it) over
// the one shape a catalogue message has. Every method returns false at the
// first byte outside that shape; nothing is thrown.
class Reader {
public:
    // Keeps pointers into `text` without copying it, so the text must outlive the Reader.
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool Message(std::vector<SyncRecord>& records) {
        bool type_ok = false, has_device = false, has_payload = false;
        if (!Open('{')) return false;
        if (Peek('}')) return false;  // no type
        // Keys may come in any order, so the required ones are checked after the loop. A comma
        // commits to another key: in `,}` String finds no quote and the message is refused.
        do {
            std::string key;
            if (!String(key) || !Open(':')) return false;
            if (key == "type") {
                std::string type;
                if (type_ok || !String(type) || type != "sync_resources") return false;
                type_ok = true;
            } else if (key == "device_id") {
                // Checked as a string, then dropped: a record's device_id comes from its own key.
                std::string ignored;
                if (has_device || !String(ignored)) return false;
                has_device = true;
            } else if (key == "payload") {
                if (has_payload || !Payload(records)) return false;
                has_payload = true;
            } else {
                return false;
            }
        } while (Open(','));
        if (!Open('}') || !type_ok || !has_payload) return false;
        // Nothing but white space may follow the closing brace.
        SkipSpace();
        return p_ == end_;
    }

private:
    void SkipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    // Consumes `c` (after white space) when it comes next.
    bool Open(char c) {
        // White space stays consumed even when `c` does not follow, so callers can try one
        // character after another, as the loops do with a comma and then a closing bracket.
        SkipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool Peek(char c) {
        SkipSpace();
        return p_ != end_ && *p_ == c;
    }
    // Skips no white space itself, so callers do that first. The cursor stays put on a mismatch,
    // which lets Value try "true" and then "false". The byte after the word is not examined: in
    // `nullx` the caller's next Open meets the `x` and fails.
    bool Literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    bool Payload(std::vector<SyncRecord>& records) {
        if (!Open('[')) return false;
        if (Open(']')) return true;
        do {
            SkipSpace();
            if (Literal("null")) {
                // A null still adds a record with its default values, so `[null, {}]` yields two
                // records and positions match the payload.
                records.emplace_back();
            } else if (!Record(records.emplace_back())) {
                return false;
            }
        } while (Open(','));
        return Open(']');
    }

    bool Record(SyncRecord& record) {
        if (!Open('{')) return false;
        if (Open('}')) return true;
        // One bit per known field. "size" is field 7 and sets 0x80; a second "size" finds that bit
        // set and the record is refused.
        unsigned seen = 0;
        // Unknown keys have no bit, so their text is kept for the length of the record to catch
        // repeats.
        std::vector<std::string> unknown;
        std::string key;
        do {
            if (!String(key) || !Open(':')) return false;
            int field = -1;
            for (int f = 0; f < kFields; ++f)
                if (key == kFieldNames[f]) field = f;
            if (field >= 0) {
                if (seen & (1u << field)) return false;
                seen |= 1u << field;
            } else {
                for (const std::string& k : unknown)
                    if (k == key) return false;
                unknown.push_back(key);
            }
            if (!Value(record, field)) return false;
        } while (Open(','));
        return Open('}');
    }

    // The value of one record key: a field's value, or any plain value of an
    // unknown key (skipped). A null leaves the field empty.
    bool Value(SyncRecord& record, int field) {
        SkipSpace();
        if (p_ == end_) return false;
        // Accepted for number fields too; the field keeps the default it got when the record was
        // added, 0 or an empty string.
        if (Literal("null")) return true;
        const char c = *p_;
        if (c == '"') {
            if (field >= 0 && IsNumberField(field)) return false;
            if (field < 0) {
                std::string skipped;
                return String(skipped);
            }
            // TextField cannot be null here: number fields and unknown keys have both returned
            // above.
            return String(*TextField(record, field));
        }
        // Three cases share this call: an unknown key passes no target and is skipped, a text
        // field passes no target but is known and is refused, and a number field gets its target.
        // Only user_id (field 1) must not be negative.
        if (c == '-' || (c >= '0' && c <= '9'))
            return Number(field < 0 ? nullptr : NumberField(record, field), field == 1, field >= 0);
        // Objects and arrays match nothing above and end in false, even under an unknown key.
        if (field == -1 && (Literal("true") || Literal("false"))) return true;
        return false;
    }

    // A number; into `out` when given (then it must be an integer within the
    // signed 64-bit range, and not negative when `non_negative`). `known`
    // without `out`: a text field, which never takes a number.
    bool Number(long long* out, bool non_negative, bool known) {
        if (known && !out) return false;
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        // A leading zero stands alone: for `07` the cursor stops at the 7, and the caller's search
        // for a comma or brace fails.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                const unsigned digit = static_cast<unsigned>(*p_ - '0');
                // Tested before multiplying, since unsigned arithmetic would wrap silently. With
                // magnitude 1844674407370955161 a digit 5 still fits (the result is the 64-bit
                // maximum), while a digit 6 lowers the limit to ...160 and sets the flag. The
                // wrapped magnitude is not used afterwards.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
                magnitude = magnitude * 10 + digit;
                ++p_;
            }
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            // A point needs at least one digit after it, so `1.` is refused; the exponent below
            // has the same rule.
            if (!Digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!Digits()) return false;
        }
        if (!out) {
            // An unknown key's number, skipped; one beyond the double range is
            // refused, as the general reader refuses it.
            if (!is_float && !overflow) return true;
            // strtod needs a terminated string, which a view into the message does not promise.
            // `1e999` becomes infinity here and is refused.
            const std::string token(start, p_);
            return std::isfinite(std::strtod(token.c_str(), nullptr));
        }
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
        // The spelling decides, not the value: `1.0` and `1e3` are refused for a number field
        // although they are whole.
        if (is_float || overflow) return false;
        if (!negative) {
            if (magnitude > kMax) return false;
            *out = static_cast<long long>(magnitude);
            return true;
        }
        // The negative side reaches one further, to -9223372036854775808. That value is assigned
        // as a constant below because its magnitude does not fit a long long to be negated.
        if (magnitude > kMax + 1) return false;
        // `-0` passes and is stored as 0.
        if (non_negative && magnitude != 0) return false;
        *out = magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                                     : -static_cast<long long>(magnitude);
        return true;
    }
    bool Digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    // A string (after white space) into `out`, escapes resolved.
    bool String(std::string& out) {
        if (!Open('"')) return false;
        // Callers may reuse one string, as Record does with `key`, so old content goes first.
        out.clear();
        for (;;) {
            // Plain ASCII is appended a whole run at a time; the run ends at a quote, a backslash,
            // a control byte, a non-ASCII byte or the end of the text.
            const char* run = p_;
            while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80 && *p_ != '"' && *p_ != '\\')
                ++p_;
            out.append(run, p_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            // A raw control byte is not allowed inside a JSON string; it has to be written as an
            // escape.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!Escape(out)) return false;
            } else if (!Utf8(out)) {
                return false;
            }
        }
    }

    // One UTF-8 sequence as RFC 3629 allows it (no overlong forms, no
    // surrogates, nothing above U+10FFFF), copied.
    bool Utf8(std::string& out) {
        const auto b0 = static_cast<unsigned char>(*p_);
        int more = 0;
        // These bounds apply to the second byte alone; later ones use 80 to BF. E0 80 80 fails
        // because 80 is below A0 (overlong), and ED A0 80 fails because A0 is above 9F (a
        // surrogate).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            more = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            more = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            more = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The sequence takes `more` + 1 bytes, so having exactly `more` left is already too short.
        if (end_ - p_ <= more) return false;
        for (int i = 1; i <= more; ++i) {
            const auto b = static_cast<unsigned char>(p_[i]);
            if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return false;
        }
        out.append(p_, p_ + more + 1);
        p_ += more + 1;
        return true;
    }

    // Moves the cursor digit by digit, so a failure leaves it partway; that is harmless because a
    // false ends the parse.
    bool Hex4(unsigned& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool Escape(std::string& out) {
        ++p_;  // the backslash
        if (p_ == end_) return false;
        const char c = *p_++;
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        unsigned code = 0;
        if (!Hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

bool LooksLikeSyncMessage(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    // An exact match after leading white space: a space after the colon or another key first gives
    // false, even where ReadSyncMessage would accept the text. The closing quote is part of it, so
    // a longer type name does not match.
    constexpr std::string_view kOpening = R"({"type":"sync_resources")";
    return text.substr(i, kOpening.size()) == kOpening;
}

std::optional<std::vector<SyncRecord>> ReadSyncMessage(std::string_view text) {
    std::vector<SyncRecord> records;
    // The reserve sits inside the try as well, so running out of memory there also ends in
    // nullopt. Dividing by 160 leaves slack: 16,000 bytes reserve 100 records where about 80 are
    // expected. A 64 MiB text asks for 419,430, below the cap of 1,048,576.
    try {
        // About 200 bytes a record in what desktops send: one allocation for the list.
        records.reserve(std::min<std::size_t>(text.size() / 160, 1u << 20));
        if (!Reader(text).Message(records)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // no memory for the records: the full reader words it
    }
    return records;
}

}  // namespace larkhome::server::tunnel
