/*
 * Looks up an account's catalogue revision and rows, and builds a listing page from a list of ids.
 * PageOfIDs cuts the ids into batches for FetchByID, which pads each batch to a fixed statement
 * size and puts the rows back in the order asked for. The prepared statements are bound once to
 * fields of their own structs, so a caller fills the fields, executes, fetches and then releases.
 * Small helpers compute offsets, text sizes and cache keys.
 */
#include "database/catalogue_page.h"

#include "database/lease.h"
#include "database/rows.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace larkhome::server::database {
namespace {

struct StoredRevision : CachedStatement {
    long long user_id = 0, n = 0;
    StoredRevision(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        // soci keeps the addresses of these fields, so a new user_id needs no new binding, but the
        // object must not move afterwards.
        st.exchange(soci::use(user_id, "uid"));
        st.exchange(soci::into(n));
        Prepare(text);
    }
};

// A page's rows by id, bound by position (no name lookups); unused ids repeat the first.
struct RowsByID : CachedStatement {
    long long user_id = 0;
    std::vector<std::string> ids;
    ResourceRow row;
    RowsByID(soci::session& sql, const std::string& text, std::size_t count)
        : CachedStatement(sql), ids(count) {
        // Binding by position must follow the statement text: the account, the ids, then the
        // columns. ids already has its final size and must not be resized, since soci holds the
        // address of each string.
        st.exchange(soci::use(user_id));
        for (std::string& id : ids) st.exchange(soci::use(id));
        row.Exchange(st);
        Prepare(text);
    }
};

std::string RowsByIDText(std::size_t count) {
    // "+user_id" keeps the planner on the id's own index: without fresh
    // statistics (right after a large sync) SQLite would read every row of
    // the account through an index that leads with user_id.
    std::string text =
        std::string("SELECT ") + kResourceColumns + " FROM resources WHERE +user_id = :u AND id IN (";
    // A count of 3 gives ":i0, :i1, :i2".
    for (std::size_t i = 0; i < count; ++i) text += (i ? ", :i" : ":i") + std::to_string(i);
    return text + ")";
}

}  // namespace

std::int64_t PageOffset(std::int64_t page, std::int64_t page_size) {
    if (page <= 1 || page_size <= 0) return 0;
    // Dividing tests for overflow without causing it. With a page_size of 100, page 3 gives 200,
    // and a page - 1 above 92,233,720,368,547,758 gives the maximum.
    if (page - 1 > std::numeric_limits<std::int64_t>::max() / page_size)
        return std::numeric_limits<std::int64_t>::max();
    return (page - 1) * page_size;
}

std::size_t TextBytes(const models::Resource& r) {
    return r.ID.size() + r.DeviceID.size() + r.Name.size() + r.Folder.size() + r.Path.size() +
           r.MimeType.size() + r.Thumbnail.size();
}

std::string CacheKey(std::uint64_t user_id, std::initializer_list<const std::string*> values) {
    std::string key = std::to_string(user_id);
    for (const std::string* v : values) {
        // Account 7 with "a:" and "" gives "7:2:a::0:". Joining by colons alone would make "a:b",
        // "c" equal to "a", "b:c".
        key += ':' + std::to_string(v->size()) + ':';
        key += *v;
    }
    return key;
}

std::optional<std::uint64_t> ReadRevision(Lease& lease, std::uint64_t user_id) {
    // The parameter name must match the "uid" that StoredRevision binds.
    static const std::string text = AccountRevisionQuery(":uid");
    auto& q = lease.Prepared<StoredRevision>(text);
    q.user_id = static_cast<long long>(user_id);
    const bool found = q.Execute();
    q.Release();
    if (!found) return std::nullopt;
    return static_cast<std::uint64_t>(q.n);
}

std::vector<std::optional<models::Resource>> FetchByID(Lease& lease, std::uint64_t user_id,
                                                       const std::vector<std::string_view>& ids) {
    if (ids.empty()) return {};
    std::size_t count = kFetchSizes[0];
    for (std::size_t size : kFetchSizes) {
        // Stops at the first size that fits: 20 ids use the statement for 32.
        count = size;
        if (size >= ids.size()) break;
    }
    std::unordered_map<std::string_view, std::size_t> where;
    // emplace keeps the first position of a repeated id, so a later duplicate's place stays empty.
    // The keys are views, so the caller's texts must outlive this call.
    for (std::size_t i = 0; i < ids.size(); ++i) where.emplace(ids[i], i);
    std::vector<std::optional<models::Resource>> got(ids.size());
    auto& q = lease.Prepared<RowsByID>(RowsByIDText(count), count);
    q.user_id = static_cast<long long>(user_id);
    // With 5 ids and a count of 8, slots 5 to 7 repeat ids[0]; IN returns no row twice for that.
    for (std::size_t i = 0; i < count; ++i) q.ids[i] = ids[i < ids.size() ? i : 0];
    if (q.Execute()) {
        do {
            models::Resource r = q.row.Take();
            // The statement sets no order, so each row finds its place by id.
            if (auto it = where.find(r.ID); it != where.end()) got[it->second] = std::move(r);
        } while (q.Fetch());
    }
    q.Release();
    return got;
}

std::optional<CataloguePage> PageOfIDs(Lease& lease, std::uint64_t user_id,
                                       const std::vector<std::string_view>& ids, long long total,
                                       std::size_t row_bytes) {
    CataloguePage page;
    page.total = total;
    // Whole rows in batches up to the query's row_bytes; the rest of the page as ids.
    std::size_t held = 0;
    for (std::size_t i = 0; i < ids.size();) {
        // Checked between batches, so the limit can be overshot by part of a batch. With a limit
        // of 1000 and 1500 bytes in the first 32 rows, all 32 stay whole and the rest become ids.
        if (row_bytes > 0 && held >= row_bytes) {
            for (; i < ids.size(); ++i) page.rest_ids.emplace_back(ids[i]);
            break;
        }
        // Without a limit the whole page is one batch; with one, at most 32 rows are read before
        // the size is checked again.
        const std::size_t batch = std::min(ids.size() - i, row_bytes > 0 ? kFetchSizes[1] : ids.size() - i);
        const std::vector<std::string_view> some(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                                 ids.begin() + static_cast<std::ptrdiff_t>(i + batch));
        for (auto& item : FetchByID(lease, user_id, some)) {
            // One missing row discards the whole page, since leaving it out would make the page
            // disagree with its ids and total.
            if (!item) return std::nullopt;  // gone since the copy was made
            held += TextBytes(*item);
            page.items.push_back(std::move(*item));
        }
        i += batch;
    }
    return page;
}

}  // namespace larkhome::server::database
