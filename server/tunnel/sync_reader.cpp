#include "tunnel/sync_reader.h"

#include "larkhome/common/json.h"

#include <cstdint>
#include <limits>
#include <set>

namespace larkhome::server::tunnel {
namespace {

using json::Json;

// Refuses (returns false) at the first thing outside the plain shape.
class SyncSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    std::vector<SyncRecord> records;
    bool complete() const { return state_ == State::kDone && type_ok_ && has_payload_; }

    bool null() {
        if (state_ == State::kPayload) {
            records.emplace_back();
            return true;
        }
        return state_ == State::kRecord && field_ >= -1 && Took();  // a null value: left empty
    }
    bool boolean(bool) { return state_ == State::kRecord && field_ == -1 && Took(); }
    bool number_integer(number_integer_t v) { return Number(v, v >= 0); }
    bool number_unsigned(number_unsigned_t v) {
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<long long>::max())) return false;
        return Number(static_cast<long long>(v), true);
    }
    bool number_float(number_float_t, const string_t&) { return state_ == State::kRecord && field_ == -1 && Took(); }
    bool binary(binary_t&) { return false; }
    bool string(string_t& v) {
        if (state_ == State::kTop) {
            if (top_key_ == "type") type_ok_ = v == "sync_resources";
            else if (top_key_ != "device_id") return false;
            return type_ok_ || top_key_ == "device_id";
        }
        if (state_ != State::kRecord) return false;
        if (field_ == -1) return Took();
        std::string* text = TextField(field_);
        if (!text) return false;
        *text = std::move(v);
        return Took();
    }
    bool start_object(std::size_t) {
        if (state_ == State::kStart) {
            state_ = State::kTop;
            return true;
        }
        if (state_ != State::kPayload) return false;
        state_ = State::kRecord;
        records.emplace_back();
        seen_ = 0;
        unknown_.clear();
        field_ = -2;
        return true;
    }
    bool key(string_t& k) {
        if (state_ == State::kTop) {
            if (!top_keys_.insert(k).second) return false;
            top_key_ = k;
            return true;
        }
        if (state_ != State::kRecord) return false;
        field_ = FieldIndex(k);
        if (field_ >= 0) {
            if (seen_ & (1u << field_)) return false;
            seen_ |= 1u << field_;
        } else if (!unknown_.insert(k).second) {
            return false;
        }
        return true;
    }
    bool end_object() {
        if (state_ == State::kRecord) {
            state_ = State::kPayload;
            return true;
        }
        if (state_ != State::kTop) return false;
        state_ = State::kDone;
        return true;
    }
    bool start_array(std::size_t) {
        if (state_ != State::kTop || top_key_ != "payload") return false;
        has_payload_ = true;
        state_ = State::kPayload;
        return true;
    }
    bool end_array() {
        if (state_ != State::kPayload) return false;
        state_ = State::kTop;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class State { kStart, kTop, kPayload, kRecord, kDone };

    // Field order: id, user_id, device_id, name, folder, type, path, size, mime_type, duration, thumbnail.
    static int FieldIndex(const std::string& k) {
        static const char* const kNames[] = {"id",   "user_id", "device_id", "name",     "folder",   "type",
                                             "path", "size",    "mime_type", "duration", "thumbnail"};
        for (int i = 0; i < 11; ++i)
            if (k == kNames[i]) return i;
        return -1;
    }
    std::string* TextField(int i) {
        SyncRecord& r = records.back();
        switch (i) {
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
    bool Number(long long v, bool non_negative) {
        if (state_ != State::kRecord) return false;
        if (field_ == -1) return Took();
        SyncRecord& r = records.back();
        if (field_ == 1 && non_negative) r.user_id = v;
        else if (field_ == 7) r.size = v;
        else if (field_ == 9) r.duration = v;
        else return false;  // a text field or a negative user: the full reader words it
        return Took();
    }
    bool Took() {
        field_ = -2;
        return true;
    }

    State state_ = State::kStart;
    std::set<std::string> top_keys_;
    std::string top_key_;
    bool type_ok_ = false;
    bool has_payload_ = false;
    unsigned seen_ = 0;
    std::set<std::string> unknown_;
    int field_ = -2;  // -2: no key pending, -1: an unknown key's value, else the field
};

}  // namespace

bool LooksLikeSyncMessage(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    constexpr std::string_view kOpening = R"({"type":"sync_resources")";
    return text.substr(i, kOpening.size()) == kOpening;
}

std::optional<std::vector<SyncRecord>> ReadSyncMessage(std::string_view text) {
    SyncSax sax;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || !sax.complete()) return std::nullopt;
    return std::move(sax.records);
}

}  // namespace larkhome::server::tunnel
