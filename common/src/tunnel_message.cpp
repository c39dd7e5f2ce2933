#include "larkhome/common/tunnel_message.h"

#include "larkhome/common/base64.h"

#include <array>
#include <limits>

namespace larkhome {
namespace {

using json::Json;

// The ten keys in wire order.
constexpr std::array<std::string_view, 10> kKeys = {
    "type", "request_id", "device_id", "resource_id", "path",
    "range_start", "range_end", "total_size", "payload", "data"};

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
        if (!value.is_string()) return "key \"" + std::string(key) + "\" needs a text, got " + value.type_name();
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
            return "key \"" + std::string(key) + "\" needs an integer, got a fraction, exponent or out-of-range number";
        return "key \"" + std::string(key) + "\" needs an integer, got " + value.type_name();
    }
    if (index == 8) {  // payload
        if (value.is_null()) m.payload.reset();
        else m.payload = std::move(value);
        return {};
    }
    // data
    if (value.is_null()) {
        m.data.reset();
        return {};
    }
    if (!value.is_string()) return std::string("key \"data\" needs null or a Base64 text, got ") + value.type_name();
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

void append_text(std::string& out, const std::string& text) {
    out += json::dump(Json(text));
}

void append_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// Shared body of both writers; `empty_data_as_null` selects the desktop's rule.
std::string write_object(const TunnelMessage& m, bool empty_data_as_null) {
    std::string out;
    std::size_t data_len = m.data ? (m.data->size() + 2) / 3 * 4 : 0;
    out.reserve(64 + m.type.size() + m.request_id.size() + m.device_id.size() + m.resource_id.size() +
                m.path.size() + data_len);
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
    if (m.data) {
        if (!m.data->empty()) {
            append_key(out, "data");
            out += '"';
            out += base64::encode(*m.data);
            out += '"';
        } else if (empty_data_as_null) {
            append_key(out, "data");
            out += "null";
        }
    }
    out += '}';
    return out;
}

}  // namespace

TunnelMessage TunnelMessage::simple(std::string type) {
    TunnelMessage m;
    m.type = std::move(type);
    return m;
}

TunnelReadResult read_tunnel_message(std::string_view text) {
    TunnelReadResult result;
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

std::string write_tunnel_message_desktop(const TunnelMessage& message) {
    return write_object(message, /*empty_data_as_null=*/true);
}

std::string write_tunnel_message_relay(const TunnelMessage& message) {
    std::string compact = write_object(message, /*empty_data_as_null=*/false);
    // "<", ">" and "&" never occur in the JSON syntax itself, only inside texts,
    // so replacing them throughout escapes exactly the text contents.
    std::string out;
    out.reserve(compact.size() + 1);
    for (char c : compact) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    out += '\n';
    return out;
}

}  // namespace larkhome
