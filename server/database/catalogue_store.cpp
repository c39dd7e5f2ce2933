#include "database/catalogue_store.h"

#include "database/lease.h"
#include "database/rows.h"

#include <limits>

namespace larkhome::server::database {
namespace {

// A catalogue this large changes the planner's picture: refresh its statistics.
constexpr std::size_t kAnalyzeAfterRows = 5000;

// One row of a sync, bound once and executed per row.
struct UpsertRow : CachedStatement {
    std::string id, device_id, name, folder, type, path, mime_type, thumbnail, now;
    long long user_id = 0, size = 0, duration = 0;
    UpsertRow(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(id, "i"));
        st.exchange(soci::use(user_id, "u"));
        st.exchange(soci::use(device_id, "d"));
        st.exchange(soci::use(name, "n"));
        st.exchange(soci::use(folder, "f"));
        st.exchange(soci::use(type, "t"));
        st.exchange(soci::use(path, "p"));
        st.exchange(soci::use(size, "s"));
        st.exchange(soci::use(mime_type, "m"));
        st.exchange(soci::use(duration, "r"));
        st.exchange(soci::use(thumbnail, "h"));
        st.exchange(soci::use(now, "now"));
        Prepare(text);
    }
};

const std::string kUpsertRow =
    "INSERT INTO resources (id, user_id, device_id, name, folder, type, path, size, mime_type, duration, "
    "thumbnail, created_at, updated_at) VALUES (:i, :u, :d, :n, :f, :t, :p, :s, :m, :r, :h, :now, :now) "
    "ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, device_id = excluded.device_id, "
    "name = excluded.name, folder = excluded.folder, type = excluded.type, path = excluded.path, "
    "size = excluded.size, mime_type = excluded.mime_type, duration = excluded.duration, "
    "thumbnail = excluded.thumbnail, updated_at = excluded.updated_at";

// Which filters a listing statement carries; its SQL text follows from them.
struct Filters {
    bool type = false, folder = false, keyword = false, device = false;
};

std::string WhereClause(const Filters& f) {
    std::string where = " WHERE user_id = :uid";
    if (f.type) where += " AND type = :type";
    if (f.folder) where += " AND folder = :folder";
    if (f.keyword) where += " AND (LOWER(name) LIKE :kw1 OR LOWER(path) LIKE :kw2)";
    if (f.device) where += " AND device_id = :device";
    return where;
}

// The filter values of a listing, shared by its page and count statements.
struct FilterValues {
    long long user_id = 0;
    std::string type, folder, pattern, device;
    void Exchange(soci::statement& st, const Filters& f) {
        st.exchange(soci::use(user_id, "uid"));
        if (f.type) st.exchange(soci::use(type, "type"));
        if (f.folder) st.exchange(soci::use(folder, "folder"));
        if (f.keyword) {
            st.exchange(soci::use(pattern, "kw1"));
            st.exchange(soci::use(pattern, "kw2"));
        }
        if (f.device) st.exchange(soci::use(device, "device"));
    }
    void Set(std::uint64_t user, const CatalogueQuery& q) {
        user_id = static_cast<long long>(user);
        type = q.type;
        folder = q.folder;
        pattern = "%" + q.keyword + "%";
        device = q.device_id;
    }
};

struct PageStatement : CachedStatement {
    FilterValues values;
    long long limit = 0, offset = 0;
    ResourceRow row;
    PageStatement(soci::session& sql, const std::string& text, const Filters& f) : CachedStatement(sql) {
        values.Exchange(st, f);
        st.exchange(soci::use(limit, "lim"));
        st.exchange(soci::use(offset, "off"));
        row.Exchange(st);
        Prepare(text);
    }
};

struct CountStatement : CachedStatement {
    FilterValues values;
    long long count = 0;
    CountStatement(soci::session& sql, const std::string& text, const Filters& f) : CachedStatement(sql) {
        values.Exchange(st, f);
        st.exchange(soci::into(count));
        Prepare(text);
    }
};

struct OwnResource : CachedStatement {
    std::string id;
    long long user_id = 0;
    ResourceRow row;
    OwnResource(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(id, "id"));
        st.exchange(soci::use(user_id, "uid"));
        row.Exchange(st);
        Prepare(text);
    }
};

const std::string kOwnResource =
    std::string("SELECT ") + kResourceColumns + " FROM resources WHERE id = :id AND user_id = :uid LIMIT 1";

struct FolderGroups : CachedStatement {
    long long user_id = 0;
    std::string type;
    std::string folder, kind, device;
    long long count = 0, total_size = 0;
    soci::indicator ind[5] = {};
    FolderGroups(soci::session& sql, const std::string& text, bool by_type) : CachedStatement(sql) {
        st.exchange(soci::use(user_id, "uid"));
        if (by_type) st.exchange(soci::use(type, "type"));
        st.exchange(soci::into(folder, ind[0]));
        st.exchange(soci::into(kind, ind[1]));
        st.exchange(soci::into(count, ind[2]));
        st.exchange(soci::into(total_size, ind[3]));
        st.exchange(soci::into(device, ind[4]));
        Prepare(text);
    }
    FolderSummary Take() const {
        FolderSummary s;
        if (ind[0] == soci::i_ok) s.folder = folder;
        if (ind[1] == soci::i_ok) s.type = kind;
        if (ind[2] == soci::i_ok) s.count = count;
        if (ind[3] == soci::i_ok) s.total_size = total_size;
        if (ind[4] == soci::i_ok) s.device_id = device;
        return s;
    }
};

std::string FolderGroupsText(bool by_type) {
    return std::string("SELECT folder, type, COUNT(*), COALESCE(SUM(size), 0), MAX(device_id) FROM resources "
                       "WHERE user_id = :uid") +
           (by_type ? " AND type = :type" : "") + " GROUP BY folder, type ORDER BY COUNT(*) DESC";
}

}  // namespace

std::int64_t PageOffset(std::int64_t page, std::int64_t page_size) {
    if (page <= 1 || page_size <= 0) return 0;
    if (page - 1 > std::numeric_limits<std::int64_t>::max() / page_size)
        return std::numeric_limits<std::int64_t>::max();
    return (page - 1) * page_size;
}

void CatalogueStore::Replace(std::uint64_t user_id, const std::string& device_id,
                             std::vector<models::Resource>& rows) {
    Run(db_, [&](Lease& lease) {
        const long long uid = static_cast<long long>(user_id);
        auto& upsert = lease.Prepared<UpsertRow>(kUpsertRow);
        upsert.now = models::Timestamp::Now().ToStorage();
        WriteTransaction tr(lease);
        try {
            lease.sql() << "DELETE FROM resources WHERE user_id = :u AND device_id = :d", soci::use(uid, "u"),
                soci::use(device_id, "d");
        } catch (const std::exception&) {
            // Not checked: a failure shows up in the rows that follow.
        }
        for (models::Resource& r : rows) {
            upsert.id = std::move(r.ID);
            upsert.user_id = static_cast<long long>(r.UserID);
            upsert.device_id = std::move(r.DeviceID);
            upsert.name = std::move(r.Name);
            upsert.folder = std::move(r.Folder);
            upsert.type = std::move(r.Type);
            upsert.path = std::move(r.Path);
            upsert.size = r.Size;
            upsert.mime_type = std::move(r.MimeType);
            upsert.duration = r.Duration;
            upsert.thumbnail = std::move(r.Thumbnail);
            upsert.Execute();
        }
        upsert.Release();
        tr.Commit();
    });
    if (rows.size() >= kAnalyzeAfterRows) {
        try {
            Run(db_, [](Lease& lease) { AnalyzeCatalogue(lease.sql()); });
        } catch (const Error&) {
            // Only the planner's estimates; already logged.
        }
    }
}

CataloguePage CatalogueStore::List(std::uint64_t user_id, const CatalogueQuery& query) {
    const Filters f{!query.type.empty(), !query.folder.empty(), !query.keyword.empty(), !query.device_id.empty()};
    const std::string where = WhereClause(f);
    return Run(db_, [&](Lease& lease) {
        CataloguePage page;
        auto& q = lease.Prepared<PageStatement>(std::string("SELECT ") + kResourceColumns + " FROM resources" +
                                                    where + " ORDER BY " + query.order_by +
                                                    " LIMIT :lim OFFSET :off",
                                                f);
        q.values.Set(user_id, query);
        q.limit = query.page_size;
        q.offset = PageOffset(query.page, query.page_size);
        if (q.Execute()) {
            do {
                page.items.push_back(q.row.Take());
            } while (q.Fetch());
        }
        q.Release();
        // A short page that is not past the end tells the total by itself.
        const auto got = static_cast<long long>(page.items.size());
        if (got < query.page_size && (got > 0 || q.offset == 0)) {
            page.total = q.offset + got;
            return page;
        }
        try {
            auto& count = lease.Prepared<CountStatement>("SELECT COUNT(*) FROM resources" + where, f);
            count.values.Set(user_id, query);
            count.count = 0;
            count.Execute();
            count.Release();
            page.total = count.count;
        } catch (const std::exception&) {
            lease.ForgetPrepared();
            page.total = 0;  // a failing count gives 0
        }
        return page;
    });
}

std::optional<models::Resource> CatalogueStore::FindOwn(std::uint64_t user_id, const std::string& id) {
    return Run(db_, [&](Lease& lease) -> std::optional<models::Resource> {
        auto& q = lease.Prepared<OwnResource>(kOwnResource);
        q.id = id;
        q.user_id = static_cast<long long>(user_id);
        const bool found = q.Execute();
        q.Release();
        if (!found) return std::nullopt;
        return q.row.Take();
    });
}

std::vector<FolderSummary> CatalogueStore::Folders(std::uint64_t user_id, const std::string& type) {
    const bool by_type = !type.empty();
    return Run(db_, [&](Lease& lease) {
        std::vector<FolderSummary> groups;
        auto& q = lease.Prepared<FolderGroups>(FolderGroupsText(by_type), by_type);
        q.user_id = static_cast<long long>(user_id);
        q.type = type;
        if (q.Execute()) {
            do {
                groups.push_back(q.Take());
            } while (q.Fetch());
        }
        q.Release();
        return groups;
    });
}

}  // namespace larkhome::server::database
