#include "larkhome/common/tunnel_message.h"

#include "larkhome/common/base64.h"
#include "larkhome/common/utf8.h"

#include <charconv>
#include <cstring>

#include <array>
#include <limits>

namespace larkhome {
namespace {

using json::Json;

// The ten keys in wire order.
constexpr std::array<std::string_view, 10> kKeys = {"type",    "request_id",  "device_id", "resource_id",
                                                    "path",    "range_start", "range_end", "total_size",
                                                    "payload", "data"};

int key_index(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) return static_cast<int>(i);
    return -1;
}

std::string* text_field(TunnelMessage& m, int index) {
    switch (index) {
        case 0: return &m.type;
        case 1: return &m.request_id;
        case 2: return &m.device_id;
        case 3: return &m.resource_id;
        case 4: return &m.path;
        default: return nullptr;
    }
}

std::int64_t* number_field(TunnelMessage& m, int index) {
    switch (index) {
        case 5: return &m.range_start;
        case 6: return &m.range_end;
        case 7: return &m.total_size;
        default: return nullptr;
    }
}

// Applies one value to the field at `index`; returns a fault description or "".
std::string read_field(TunnelMessage& m, int index, Json& value) {
    const std::string_view key = kKeys[static_cast<std::size_t>(index)];
    if (auto* text = text_field(m, index)) {
        if (!value.is_string())
            return "key \"" + std::string(key) + "\" needs a text, got " + value.type_name();
        *text = std::move(value.get_ref<std::string&>());
        return {};
    }
    if (auto* number = number_field(m, index)) {
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            *number = value.get<std::int64_t>();
            return {};
        }
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                *number = static_cast<std::int64_t>(u);
                return {};
            }
            return "key \"" + std::string(key) + "\" is out of the signed 64-bit range";
        }
        if (value.is_number_float())
            return "key \"" + std::string(key) +
                   "\" needs an integer, got a fraction, exponent or out-of-range number";
        return "key \"" + std::string(key) + "\" needs an integer, got " + value.type_name();
    }
    if (index == 8) {  // payload
        if (value.is_null())
            m.payload.reset();
        else
            m.payload = std::move(value);
        return {};
    }
    // data
    if (value.is_null()) {
        m.data.reset();
        return {};
    }
    if (!value.is_string())
        return std::string("key \"data\" needs null or a Base64 text, got ") + value.type_name();
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) {
        m.data.reset();
        return {};
    }
    auto bytes = base64::decode(text);
    if (!bytes) return "key \"data\" is not canonical standard Base64";
    m.data = std::move(*bytes);
    return {};
}

void append_text(std::string& out, const std::string& text) { out += json::dump(Json(text)); }

void append_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// Room for the "data" key and its Base64 text, when written.
std::size_t data_room(const TunnelMessage& m) {
    return m.data ? 16 + base64::encoded_size(m.data->size()) : 0;
}

// Appends every key before "data", without the closing brace, to `out`; room for `extra` more
// characters is reserved (a buffer that already has it keeps its storage).
void append_head(std::string& out, const TunnelMessage& m, std::size_t extra) {
    out.reserve(out.size() + 64 + m.type.size() + m.request_id.size() + m.device_id.size() +
                m.resource_id.size() + m.path.size() + extra);
    out += "{\"type\":";
    append_text(out, m.type);
    const std::array<const std::string*, 4> texts = {&m.request_id, &m.device_id, &m.resource_id, &m.path};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]->empty()) continue;
        append_key(out, kKeys[i + 1]);
        append_text(out, *texts[i]);
    }
    const std::array<std::int64_t, 3> numbers = {m.range_start, m.range_end, m.total_size};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] == 0) continue;
        append_key(out, kKeys[i + 5]);
        out += std::to_string(numbers[i]);
    }
    if (m.payload && !m.payload->is_null()) {
        append_key(out, "payload");
        out += json::dump(*m.payload);
    }
}

std::string write_head(const TunnelMessage& m, std::size_t extra) {
    std::string out;
    append_head(out, m, extra);
    return out;
}

// The "data" key (always the last one) and the closing brace. The Base64 text is encoded
// straight into `out`, whose room was reserved with the head.
void append_data_and_close(std::string& out, const TunnelMessage& m, bool empty_data_as_null) {
    if (m.data) {
        if (!m.data->empty()) {
            append_key(out, "data");
            out += '"';
            base64::encode_append(*m.data, out);
            out += '"';
        } else if (empty_data_as_null) {
            append_key(out, "data");
            out += "null";
        }
    }
    out += '}';
}

// Fast path for the common shape (an object of known keys, texts without
// escapes, integers, data as Base64 text or null, no payload): reads it
// without building a JSON tree, which matters for the 64 KiB chunks of a
// stream. Anything else returns nullopt and goes through the full reader,
// which also produces the fault descriptions, so both agree on every text the
// fast path accepts.
std::optional<TunnelMessage> read_simple_object(std::string_view t, std::string* spare) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto skip_ws = [&] {
        while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    };
    // A JSON text without escapes or control characters, valid UTF-8.
    auto read_plain_string = [&](std::string_view& out, bool check_utf8 = true) -> bool {
        if (i >= n || t[i] != '"') return false;
        const std::size_t start = ++i;
        if (!check_utf8) {
            // Base64: the decoder refuses escapes and control characters itself, so
            // finding the closing quote is enough (memchr, not a loop per byte).
            const void* quote = std::memchr(t.data() + i, '"', n - i);
            if (!quote) return false;
            i = static_cast<std::size_t>(static_cast<const char*>(quote) - t.data());
            out = t.substr(start, i - start);
            ++i;
            return true;
        }
        while (i < n && t[i] != '"') {
            const auto c = static_cast<unsigned char>(t[i]);
            if (c == '\\' || c < 0x20) return false;
            ++i;
        }
        if (i >= n) return false;
        out = t.substr(start, i - start);
        ++i;
        return !check_utf8 || utf8::is_valid(out);
    };
    skip_ws();
    if (i >= n || t[i] != '{') return std::nullopt;
    ++i;
    TunnelMessage m;
    unsigned seen = 0;
    skip_ws();
    if (i < n && t[i] == '}') return std::nullopt;  // no type: the full reader says so
    for (;;) {
        skip_ws();
        std::string_view key;
        if (!read_plain_string(key)) return std::nullopt;
        const int index = key_index(key);
        if (index < 0 || index == 8 || (seen & (1u << index))) return std::nullopt;
        seen |= 1u << index;
        skip_ws();
        if (i >= n || t[i] != ':') return std::nullopt;
        ++i;
        skip_ws();
        if (auto* text = text_field(m, index)) {
            std::string_view value;
            if (!read_plain_string(value)) return std::nullopt;
            text->assign(value);
        } else if (auto* number = number_field(m, index)) {
            const std::size_t start = i;
            if (i < n && t[i] == '-') ++i;
            if (i >= n || t[i] < '0' || t[i] > '9') return std::nullopt;
            if (t[i] == '0' && i + 1 < n && t[i + 1] >= '0' && t[i + 1] <= '9') return std::nullopt;
            while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
            if (i < n && (t[i] == '.' || t[i] == 'e' || t[i] == 'E')) return std::nullopt;
            std::int64_t v = 0;
            auto [ptr, ec] = std::from_chars(t.data() + start, t.data() + i, v);
            if (ec != std::errc() || ptr != t.data() + i) return std::nullopt;
            *number = v;
        } else {  // data
            if (t.substr(i, 4) == "null") {
                i += 4;
            } else {
                std::string_view value;
                // Base64 admits only ASCII letters, digits, "+", "/" and "=": the
                // decoder refuses everything else, so no UTF-8 check is needed.
                if (!read_plain_string(value, false)) return std::nullopt;
                if (!value.empty()) {
                    std::string bytes;
                    if (spare) bytes = std::move(*spare);
                    if (!base64::decode_to(value, bytes)) return std::nullopt;
                    m.data = std::move(bytes);
                }
            }
        }
        skip_ws();
        if (i < n && t[i] == ',') {
            ++i;
            continue;
        }
        if (i < n && t[i] == '}') {
            ++i;
            break;
        }
        return std::nullopt;
    }
    skip_ws();
    if (i != n || !(seen & 1u)) return std::nullopt;
    return m;
}

}  // namespace

TunnelMessage TunnelMessage::simple(std::string type) {
    TunnelMessage m;
    m.type = std::move(type);
    return m;
}

TunnelReadResult read_tunnel_message(std::string_view text, std::string* spare) {
    TunnelReadResult result;
    if (auto simple = read_simple_object(text, spare)) {
        result.message = std::move(simple);
        return result;
    }
    std::string error;
    auto parsed = json::parse_strict(text, &error);
    if (!parsed) {
        result.error = error.empty() ? "not JSON" : error;
        return result;
    }
    TunnelMessage m;
    Json& value = *parsed;
    if (value.is_object()) {
        bool has_type = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            int index = key_index(it.key());
            if (index < 0) continue;  // unknown key: skipped with its value
            if (index == 0) has_type = true;
            if (auto fault = read_field(m, index, it.value()); !fault.empty()) {
                result.error = std::move(fault);
                return result;
            }
        }
        if (!has_type) {
            result.error = "missing key \"type\"";
            return result;
        }
    } else if (value.is_array()) {
        if (value.empty()) {
            result.error = "array form without \"type\"";
            return result;
        }
        if (value.size() > kKeys.size()) {
            result.error = "array form with more than ten elements";
            return result;
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto fault = read_field(m, static_cast<int>(i), value[i]); !fault.empty()) {
                result.error = std::move(fault);
                return result;
            }
        }
    } else {
        result.error = std::string("expected an object, got ") + value.type_name();
        return result;
    }
    result.message = std::move(m);
    return result;
}

void write_tunnel_message_desktop_to(const TunnelMessage& message, std::string& out) {
    if (!message.data || message.data->empty()) {
        out.clear();
        append_head(out, message, 0);
        append_data_and_close(out, message, /*empty_data_as_null=*/true);
        return;
    }
    // The buffer keeps its length until the new one is known: growing a string fills the new
    // part with zeros first, and a stream's chunks (all but its last) are of the same length,
    // so the next chunk's text fits without that.
    std::string head;
    append_head(head, message, 16);
    append_key(head, "data");
    head += '"';
    const std::size_t total = head.size() + base64::encoded_size(message.data->size()) + 2;
    out.resize(total);
    std::memcpy(out.data(), head.data(), head.size());
    char* at = base64::encode_to(*message.data, out.data() + head.size());
    *at++ = '"';
    *at = '}';
}

std::string write_tunnel_message_desktop(const TunnelMessage& message) {
    std::string out;
    write_tunnel_message_desktop_to(message, out);
    return out;
}

std::string write_tunnel_message_relay(const TunnelMessage& message) {
    const std::string head = write_head(message, 0);
    // "<", ">" and "&" never occur in the JSON syntax itself, only inside texts, so replacing
    // them throughout escapes exactly the text contents. Base64 holds none of them: only the
    // head needs the pass, and the data is encoded straight into the reply.
    std::string out;
    out.reserve(head.size() + 32 + data_room(message));
    for (char c : head) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    append_data_and_close(out, message, /*empty_data_as_null=*/false);
    out += '\n';
    return out;
}

}  // namespace larkhome
