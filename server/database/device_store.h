#pragma once
// Desktops: the `devices` rows the tunnel keeps in step and the phone lists
// and unbinds. Blocking (call on the blocking pool); thread-safe; failures
// throw database::Error with the database's own text unless said otherwise.
// Every write forgets the kept lists (kept_accounts.h) once it is over.
#include "models/models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::server::database {

class Database;

class DeviceStore {
public:
    explicit DeviceStore(Database& db) : db_(db) {}

    // A tunnel is being opened: a new online row for an unknown id, else the
    // row (of any account) moves to this account, takes the name and goes online.
    void FileOnTunnelOpen(std::uint64_t user_id, const std::string& device_id, const std::string& name,
                          const std::string& type);
    // A tunnel opened or ended: online flag and last-seen time of the caller's row.
    void SetOnline(std::uint64_t user_id, const std::string& device_id, bool online);
    // The account's devices, most recently seen first, read from the database
    // and kept for KeptList.
    std::vector<models::Device> List(std::uint64_t user_id);
    // Never blocks (any thread): the list as List would read it now, when one
    // is kept and known current (kept_accounts.h); nullopt means "ask List".
    std::optional<std::vector<models::Device>> KeptList(std::uint64_t user_id);
    // Deletes the account's row and the resources it reported: two statements,
    // each failure logged and otherwise ignored. Throws only when no connection can be had.
    void Unbind(std::uint64_t user_id, const std::string& device_id);

private:
    Database& db_;
};

}  // namespace larkhome::server::database
