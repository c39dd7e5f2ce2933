#pragma once
// How the rows of one desktop's sync reach the `resources` table, inside the
// transaction CatalogueStore::Replace holds. Both forms leave the table as
// "delete the desktop's rows, then insert the list" would: the list's rows
// with created_at and updated_at = `now`, a row of another desktop with the
// same id overwritten but for its created_at. Used inside server/database only.
#include "database/lease.h"
#include "models/models.h"

#include <cstdint>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace larkhome::server::database {

// The server's primary message of a failed result (or of the connection, for
// `result` nullptr), never its detail or context, which may quote a value.
std::string PgPrimaryMessage(pg_conn* conn, pg_result* result);

// SQLite, where each statement is a call into this process: the desktop's
// stored rows are compared with the list first. A row stored with the same
// values only gets its two times, a changed one is updated in place (only the
// indexes over its changed columns change), vanished rows are deleted and new
// ones inserted.
// `keep` are the positions of `rows` to write (distinct ids); their strings
// may be moved from. Both return whether a row another desktop held (of this
// account or another) was overwritten.
bool WriteRowsInPlace(Lease& lease, std::uint64_t user_id, const std::string& device_id,
                      std::vector<models::Resource>& rows, const std::vector<std::size_t>& keep,
                      const std::string& now);

// PostgreSQL, where each statement is a round trip: the list is streamed with COPY into a temporary
// table dropped at commit; then one statement deletes the desktop's rows it no longer holds, updates
// those it holds again and inserts the new ones; a second overwrites rows other desktops held, if any.
// A failure throws Error with the server's primary message (never a value of the list).
bool WriteRowsByCopy(Lease& lease, std::uint64_t user_id, const std::string& device_id,
                     std::vector<models::Resource>& rows, const std::vector<std::size_t>& keep,
                     const std::string& now);

}  // namespace larkhome::server::database
