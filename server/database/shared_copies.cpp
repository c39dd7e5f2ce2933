#include "database/shared_copies.h"

#include "database/catalogue_rows.h"
#include "database/large_buffer.h"
#include "database/native.h"
#include "database/packed.h"

#include <lz4.h>

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace larkhome::server::database {

namespace {

constexpr std::uint32_t kCopiesMark = 0x4C484333;  // "LHC3" in this machine's byte order
// More than any account's copies take (each buffer is at most 64 MiB).
constexpr std::uint64_t kMaxCopiesBytes = std::uint64_t{1} << 30;
// Each buffer is compressed in pieces of this much: the reader unpacks the
// pieces that have come while the next ones are still on their way.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

using namespace packed;

// The rows' buffers are LZ4-compressed one by one: names and paths shrink to
// about a quarter, which the reader gets through the database's socket in a
// quarter of the time, and LZ4 writes them back at some gigabytes a second
// straight into the buffers the copy keeps (no second copy of the whole).
// The pieces of a buffer are one stream: each is compressed against the ones
// before it, so they shrink as much as the whole would.
void PutCompressed(std::string& out, std::string_view bytes) {
    const std::size_t head = out.size();
    PutCount(out, 0);
    const std::unique_ptr<LZ4_stream_t, int (*)(LZ4_stream_t*)> stream(LZ4_createStream(), LZ4_freeStream);
    if (!stream) throw std::bad_alloc();
    for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
        const int piece = static_cast<int>(std::min(kPieceBytes, bytes.size() - at));
        const int bound = LZ4_compressBound(piece);
        const std::size_t piece_head = out.size();
        out.resize(piece_head + sizeof(std::uint32_t) + static_cast<std::size_t>(bound));
        const int n =
            LZ4_compress_fast_continue(stream.get(), bytes.data() + at,
                                       out.data() + piece_head + sizeof(std::uint32_t), piece, bound, 1);
        if (n <= 0) throw Error("search copy could not be compressed");
        out.resize(piece_head + sizeof(std::uint32_t) + static_cast<std::size_t>(n));
        const auto size = static_cast<std::uint32_t>(n);
        std::memcpy(out.data() + piece_head, &size, sizeof size);
    }
    const std::size_t total = out.size() - head - sizeof(std::uint32_t);
    if (total > std::numeric_limits<std::uint32_t>::max()) throw Error("search copy too large");
    const auto size = static_cast<std::uint32_t>(total);
    std::memcpy(out.data() + head, &size, sizeof size);
}

bool TakeCompressed(std::string_view& in, char* to, std::size_t size) {
    std::uint32_t total = 0;
    if (!TakeCount(in, total) || in.size() < total) return false;
    std::string_view pieces = in.substr(0, total);
    in.remove_prefix(total);
    LZ4_streamDecode_t stream;
    LZ4_setStreamDecode(&stream, nullptr, 0);
    for (std::size_t done = 0; done < size;) {
        std::string_view piece;
        if (!TakeText(pieces, piece)) return false;  // waits for the piece while it arrives
        const std::size_t want = std::min(kPieceBytes, size - done);
        if (LZ4_decompress_safe_continue(&stream, piece.data(), to + done, static_cast<int>(piece.size()),
                                         static_cast<int>(want)) != static_cast<int>(want))
            return false;
        done += want;
    }
    return pieces.empty();
}

// The copies of the account at one revision, in slices of 256 KiB, a row
// each (the revision, the whole size, where the slice starts, the slice;
// null size: there are none), into one buffer of the whole size: neither
// the server nor libpq then holds the megabytes in buffers of their own,
// which are fresh memory on most reads. The statement orders the slices'
// starts before it cuts them, so each is sent as soon as it is cut
// (ordering the slices themselves held them all back until the last); one
// out of place fails the read.
const std::string kSliceColumns =
    "octet_length(c.data)::BIGINT, s.s::BIGINT, substring(c.data FROM s.s FOR 262144)";
const std::string kSlices =
    "LATERAL (SELECT s FROM generate_series(1, octet_length(c.data), 262144) AS s ORDER BY s) AS s";
const std::string kCopiesAtRevision = "SELECT $2::BIGINT, " + kSliceColumns + " FROM search_copies c, " +
                                      kSlices + " WHERE c.user_id = $1::BIGINT AND c.revision = $2::BIGINT";

std::uint64_t BigEndianNumber(const PGresult* row, int column) {
    std::uint64_t v = 0;
    std::memcpy(&v, PQgetvalue(row, 0, column), sizeof v);
    return be64toh(v);
}

// Runs `text` (one of the statements above) and calls use(bytes) with the
// copies it sends; false when it sends none. `revision` gets the first
// column of the first row.
bool ReceiveCopies(Lease& lease, const char* text, const char* const* values, int count,
                   std::optional<std::uint64_t>* revision, const std::function<void(std::string_view)>& use) {
    soci::session& sql = lease.sql();
    sql.log_query(text);
    PGconn* conn = PgConnOf(sql);
    // Binary results: the bytes as they are, not as hexadecimal text.
    if (!PQsendQueryParams(conn, text, count, nullptr, values, nullptr, nullptr, 1))
        throw Error(PQerrorMessage(conn));
    PgRowByRow rows(conn);
    LargeText bytes;
    std::uint64_t size = 0, filled = 0;
    // The bytes are unpacked on a thread of their own while the next slices
    // arrive: reading and unpacking take about as long as each other.
    std::optional<Arriving> arriving;
    struct Unpacking {
        std::optional<Arriving>& arriving;
        std::thread thread;
        std::exception_ptr failed;
        ~Unpacking() { Finish(); }
        void Finish() {
            if (arriving) arriving->End();  // what has not come never will
            if (thread.joinable()) thread.join();
        }
    } unpacking{arriving, {}, {}};
    while (PGresult* row = rows.Next()) {
        const PgResult result{row};
        if (PQresultStatus(row) == PGRES_TUPLES_OK) break;  // the end
        if (PQresultStatus(row) != PGRES_SINGLE_TUPLE) throw Error(PgPrimaryMessage(conn, row));
        const auto is_number = [&](int column) {
            return !PQgetisnull(row, 0, column) && PQgetlength(row, 0, column) == sizeof(std::uint64_t);
        };
        if (PQnfields(row) != 4 || !is_number(0)) throw Error("search copies in another form");
        if (revision && !*revision) *revision = BigEndianNumber(row, 0);
        if (PQgetisnull(row, 0, 1)) {
            if (size != 0) throw Error("search copies in another form");
            continue;  // none at this revision
        }
        if (!is_number(1) || !is_number(2)) throw Error("search copies in another form");
        if (size == 0) {
            size = BigEndianNumber(row, 1);
            if (size == 0 || size > kMaxCopiesBytes) throw Error("search copies of an unexpected size");
            bytes.resize(size);
            arriving.emplace(bytes.data());
            unpacking.thread = std::thread([&] {
                packed::arriving = &*arriving;
                try {
                    use(std::string_view(bytes.data(), size));
                } catch (...) {
                    unpacking.failed = std::current_exception();
                }
                packed::arriving = nullptr;
            });
        }
        if (BigEndianNumber(row, 2) != filled + 1) throw Error("search copies out of order");
        const auto length = static_cast<std::size_t>(PQgetlength(row, 0, 3));
        if (length > size - filled) throw Error("search copies longer than their size");
        std::memcpy(bytes.data() + filled, PQgetvalue(row, 0, 3), length);
        filled += length;
        arriving->Add(length);
    }
    if (size == 0) return false;
    if (filled != size) throw Error("search copies shorter than their size");
    unpacking.Finish();
    if (unpacking.failed) std::rethrow_exception(unpacking.failed);
    return true;
}

}  // namespace

std::string PackCopies(const std::vector<std::string>& orders, const std::vector<SearchCache::Rows>& copies,
                       const std::vector<std::vector<std::uint32_t>>& positions) {
    const SearchRows& first = *copies.at(0);
    std::vector<std::size_t> packed;
    for (std::size_t i = 0; i < orders.size() && i < copies.size(); ++i)
        if (copies[i]) packed.push_back(i);
    std::string out;
    PutCount(out, kCopiesMark);
    PutCount(out, packed.size());
    for (std::size_t i : packed) PutText(out, orders[i]);
    first.Pack(out, PutCompressed);
    std::optional<RowOrder> order;
    for (std::size_t i : packed) {
        if (i == 0) continue;
        if (i < positions.size() && positions[i].size() == first.size()) {
            PutNumbers(out, positions[i]);  // as the copy was made
            continue;
        }
        if (!order) order.emplace(first);
        order->Begin();
        const SearchRows& other = *copies[i];
        for (std::uint32_t row = 0; row < other.size(); ++row) order->Next(other.id(row));
        PutNumbers(out, order->positions());
    }
    return out;
}

std::vector<std::pair<std::string, SearchCache::Rows>> UnpackCopies(std::string_view bytes, Backend backend,
                                                                    const std::vector<std::string>& wanted,
                                                                    std::vector<std::string>* held,
                                                                    const CopyReady& ready) {
    std::vector<std::pair<std::string, SearchCache::Rows>> out;
    std::uint32_t mark = 0, count = 0;
    if (!TakeCount(bytes, mark) || mark != kCopiesMark || !TakeCount(bytes, count) || count == 0 ||
        count > 16)
        return out;
    std::vector<std::string_view> orders(count);
    for (std::string_view& order : orders)
        if (!TakeText(bytes, order)) return out;
    auto first = SearchRows::Unpack(bytes, backend, TakeCompressed);
    if (!first) return out;
    auto rows = std::make_shared<const SearchRows>(std::move(*first));
    out.emplace_back(std::string(orders[0]), rows);
    if (ready) ready(out.back().first, out.back().second);
    std::vector<std::uint32_t> positions;
    for (std::uint32_t i = 1; i < count; ++i) {
        if (!TakeNumbers(bytes, positions) || !RowOrder::IsOrderOf(positions, *rows)) return {};
        if (std::find(wanted.begin(), wanted.end(), orders[i]) == wanted.end()) continue;
        out.emplace_back(std::string(orders[i]),
                         std::make_shared<const SearchRows>(rows->Reordered(positions)));
        if (ready) ready(out.back().first, out.back().second);
    }
    if (!bytes.empty()) return {};
    if (held) held->assign(orders.begin(), orders.end());
    return out;
}

void WriteSharedCopies(Lease& lease, std::uint64_t user_id, std::uint64_t revision, std::string_view bytes) {
    soci::session& sql = lease.sql();
    if (lease.backend() == Backend::kSQLite) {
        using namespace sqlite_api;
        LiteStatement s(
            sql,
            "INSERT INTO search_copies (user_id, revision, data) VALUES (?, ?, ?) "
            "ON CONFLICT (user_id) DO UPDATE SET revision = excluded.revision, data = excluded.data");
        sqlite3_bind_int64(s.st, 1, static_cast<sqlite3_int64>(user_id));
        sqlite3_bind_int64(s.st, 2, static_cast<sqlite3_int64>(revision));
        sqlite3_bind_blob64(s.st, 3, bytes.data(), bytes.size(), SQLITE_STATIC);
        if (sqlite3_step(s.st) != SQLITE_DONE) throw Error(sqlite3_errmsg(s.conn));
        return;
    }
    const char* text =
        "INSERT INTO search_copies (user_id, revision, data) VALUES ($1::BIGINT, $2::BIGINT, $3::BYTEA) "
        "ON CONFLICT (user_id) DO UPDATE SET revision = excluded.revision, data = excluded.data";
    sql.log_query(text);
    const std::string account = std::to_string(user_id), at = std::to_string(revision);
    const char* values[] = {account.c_str(), at.c_str(), bytes.data()};
    const int lengths[] = {0, 0, static_cast<int>(bytes.size())};
    const int formats[] = {0, 0, 1};
    PGconn* conn = PgConnOf(sql);
    PgResult result{PQexecParams(conn, text, 3, nullptr, values, lengths, formats, 0)};
    if (PQresultStatus(result.r) != PGRES_COMMAND_OK) throw Error(PgPrimaryMessage(conn, result.r));
}

void DropSharedCopies(soci::session& sql, std::uint64_t user_id) {
    const auto uid = static_cast<long long>(user_id);
    sql << "DELETE FROM search_copies WHERE user_id = :u", soci::use(uid, "u");
}

bool ReadSharedCopies(Lease& lease, std::uint64_t user_id, std::uint64_t revision,
                      const std::function<void(std::string_view)>& use) {
    soci::session& sql = lease.sql();
    if (lease.backend() == Backend::kSQLite) {
        using namespace sqlite_api;
        LiteStatement s(sql, "SELECT data FROM search_copies WHERE user_id = ? AND revision = ?");
        sqlite3_bind_int64(s.st, 1, static_cast<sqlite3_int64>(user_id));
        sqlite3_bind_int64(s.st, 2, static_cast<sqlite3_int64>(revision));
        const int rc = sqlite3_step(s.st);
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) throw Error(sqlite3_errmsg(s.conn));
        const void* data = sqlite3_column_blob(s.st, 0);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s.st, 0));
        use(data ? std::string_view(static_cast<const char*>(data), size) : std::string_view());
        return true;
    }
    const std::string account = std::to_string(user_id), at = std::to_string(revision);
    const char* values[] = {account.c_str(), at.c_str()};
    return ReceiveCopies(lease, kCopiesAtRevision.c_str(), values, 2, nullptr, use);
}

CurrentCopies ReadCurrentSharedCopies(
    Lease& lease, std::uint64_t user_id, const std::vector<std::uint64_t>& skip,
    const std::function<void(std::uint64_t revision, std::string_view)>& use) {
    // The revision is read by the statement that sends the copies: the
    // refreshing thread hears of a change and takes its copies in one round trip.
    static const std::string text =
        "SELECT v.n, " + kSliceColumns + " FROM (" + AccountRevisionQuery("$1::BIGINT") +
        ") AS v(n) LEFT JOIN search_copies c ON c.user_id = $1::BIGINT AND c.revision = v.n "
        "AND v.n <> ALL($2::BIGINT[]) LEFT JOIN " +
        kSlices + " ON TRUE";
    std::string skipped = "{";
    for (std::uint64_t r : skip) skipped += (skipped.size() > 1 ? "," : "") + std::to_string(r);
    skipped += "}";
    const std::string account = std::to_string(user_id);
    const char* values[] = {account.c_str(), skipped.c_str()};
    CurrentCopies got;
    // The revision is in place before the first bytes, and so before `use` runs.
    got.found = ReceiveCopies(lease, text.c_str(), values, 2, &got.revision,
                              [&](std::string_view bytes) { use(*got.revision, bytes); });
    return got;
}

}  // namespace larkhome::server::database
