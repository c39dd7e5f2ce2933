/*
 * Moves database rows into model objects through reusable buffers. Exchange ties each buffer and
 * its NULL indicator to a result column by position, and must run before the statement is defined
 * and bound. After a fetch has filled the buffers, Take copies them into a fresh model, so the
 * next fetch can overwrite them. SOCI keeps references to the buffers, so the row object has to
 * outlive the statement's use of them and stay at the same address.
 */
#include "database/rows.h"

namespace larkhome::server::database {
namespace {

models::Timestamp TimeOf(const std::string& text) {
    // Text that does not parse becomes a default Timestamp instead of failing the whole row.
    return models::Timestamp::Parse(text).value_or(models::Timestamp{});
}

}  // namespace

// The SELECT must list its columns in exactly this order; the indexes into ind are the same ones
// Take tests.
void UserRow::Exchange(soci::statement& st) {
    st.exchange(soci::into(id, ind[0]));
    st.exchange(soci::into(account_uid, ind[1]));
    st.exchange(soci::into(username, ind[2]));
    st.exchange(soci::into(password_hash, ind[3]));
    st.exchange(soci::into(nickname, ind[4]));
    st.exchange(soci::into(created_at, ind[5]));
    st.exchange(soci::into(updated_at, ind[6]));
}

models::User UserRow::Take() const {
    models::User u;
    u.ID = static_cast<std::uint64_t>(id);
    // The indicator decides, not the buffer: on NULL the model keeps its default value.
    if (ind[1] == soci::i_ok) u.AccountUID = account_uid;
    if (ind[2] == soci::i_ok) u.Username = username;
    if (ind[3] == soci::i_ok) u.PasswordHash = password_hash;
    if (ind[4] == soci::i_ok) u.Nickname = nickname;
    if (ind[5] == soci::i_ok) u.CreatedAt = TimeOf(created_at);
    if (ind[6] == soci::i_ok) u.UpdatedAt = TimeOf(updated_at);
    return u;
}

// A column added or moved here needs the same change in the SELECT and in the indexes Take uses.
void ResourceRow::Exchange(soci::statement& st) {
    st.exchange(soci::into(id, ind[0]));
    st.exchange(soci::into(user_id, ind[1]));
    st.exchange(soci::into(device_id, ind[2]));
    st.exchange(soci::into(name, ind[3]));
    st.exchange(soci::into(folder, ind[4]));
    st.exchange(soci::into(type, ind[5]));
    st.exchange(soci::into(path, ind[6]));
    st.exchange(soci::into(size, ind[7]));
    st.exchange(soci::into(mime_type, ind[8]));
    st.exchange(soci::into(duration, ind[9]));
    st.exchange(soci::into(thumbnail, ind[10]));
    st.exchange(soci::into(created_at, ind[11]));
    st.exchange(soci::into(updated_at, ind[12]));
}

models::Resource ResourceRow::Take() const {
    auto ok = [&](int i) { return ind[i] == soci::i_ok; };
    models::Resource r;
    if (ok(0)) r.ID = id;
    if (ok(1)) r.UserID = static_cast<std::uint64_t>(user_id);
    if (ok(2)) r.DeviceID = device_id;
    if (ok(3)) r.Name = name;
    if (ok(4)) r.Folder = folder;
    if (ok(5)) r.Type = type;
    if (ok(6)) r.Path = path;
    if (ok(7)) r.Size = size;
    if (ok(8)) r.MimeType = mime_type;
    if (ok(9)) r.Duration = duration;
    if (ok(10)) r.Thumbnail = thumbnail;
    if (ok(11)) r.CreatedAt = TimeOf(created_at);
    if (ok(12)) r.UpdatedAt = TimeOf(updated_at);
    return r;
}

void DeviceRow::Exchange(soci::statement& st) {
    st.exchange(soci::into(id, ind[0]));
    st.exchange(soci::into(user_id, ind[1]));
    st.exchange(soci::into(device_name, ind[2]));
    st.exchange(soci::into(device_type, ind[3]));
    st.exchange(soci::into(is_online, ind[4]));
    st.exchange(soci::into(last_seen_at, ind[5]));
    st.exchange(soci::into(created_at, ind[6]));
}

models::Device DeviceRow::Take() const {
    auto ok = [&](int i) { return ind[i] == soci::i_ok; };
    models::Device d;
    if (ok(0)) d.ID = id;
    if (ok(1)) d.UserID = static_cast<std::uint64_t>(user_id);
    if (ok(2)) d.DeviceName = device_name;
    if (ok(3)) d.DeviceType = device_type;
    // The flag is read as a number, and any nonzero value counts as online.
    if (ok(4)) d.IsOnline = is_online != 0;
    if (ok(5)) d.LastSeenAt = TimeOf(last_seen_at);
    if (ok(6)) d.CreatedAt = TimeOf(created_at);
    return d;
}

}  // namespace larkhome::server::database
