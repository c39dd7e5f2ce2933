#pragma once
// What a catalogue listing asks for and gets back, and the look-ups the
// store and its kept copies share: the account's stored revision and its
// rows by id. Used inside server/database and by the listing handlers.
#include "models/models.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::database {

class Lease;

// The listing's orders (fixed SQL texts), each ending with the row id so rows
// of equal keys keep one order on every page; the first is the one when none
// is asked for.
inline constexpr const char* kOrders[] = {"created_at DESC, id", "LOWER(name), id", "size DESC, id"};

// One listing request. Empty texts do not narrow.
struct CatalogueQuery {
    std::string type;
    std::string folder;  // exact, case-sensitive
    // Already lower-cased by the caller; matched with LIKE against the
    // lower-cased name or path, so "%" and "_" act as wildcards.
    std::string keyword;
    std::string device_id;
    std::int64_t page = 1;
    std::int64_t page_size = 100;
    // One of kOrders (never outside input).
    std::string order_by = kOrders[0];
    // Text of whole rows a page holds at most (0 = no limit); the rows past it
    // come back as ids only, to be read a few at a time (FindOwnRows).
    std::size_t row_bytes = 0;
};

struct CataloguePage {
    std::vector<models::Resource> items;
    // The page's further rows, in page order, past the query's row_bytes.
    std::vector<std::string> rest_ids;
    long long total = 0;  // matching rows over all pages; 0 when counting failed
};

struct FolderSummary {
    std::string folder, type, device_id;  // device_id: the greatest among the group's rows
    long long count = 0, total_size = 0;
};

// Rows to skip for a page: (page - 1) * page_size, 0 below page 1, and the
// largest offset (an empty page) where the product would overflow.
std::int64_t PageOffset(std::int64_t page, std::int64_t page_size);

// The key of kept results: the account and each value with its length in
// front, so no two different sets of values share a key.
std::string CacheKey(std::uint64_t user_id, std::initializer_list<const std::string*> values);

// What a row's texts hold (paths and names come from the desktop and may be long).
std::size_t TextBytes(const models::Resource& r);

// The revision the account's kept results are checked against (see
// CreateCatalogueRevision in db.cpp); nullopt when its row is missing.
std::optional<std::uint64_t> ReadRevision(Lease& lease, std::uint64_t user_id);

// Rows of one page fetched by id in one statement: its number of ids is the
// next of these at or above the page's, so few statement texts exist.
inline constexpr std::size_t kFetchSizes[] = {8, 32, 128, 512};

// The account's rows with these ids (at most the last of kFetchSizes), each
// at its id's position; an id that is gone (or another account's) leaves its
// place empty.
std::vector<std::optional<models::Resource>> FetchByID(Lease& lease, std::uint64_t user_id,
                                                       const std::vector<std::string_view>& ids);

// The page of these ids (in page order) with `total`, whole rows up to
// `row_bytes` and the rest as ids; nullopt when one is gone.
std::optional<CataloguePage> PageOfIDs(Lease& lease, std::uint64_t user_id,
                                       const std::vector<std::string_view>& ids, long long total,
                                       std::size_t row_bytes);

}  // namespace larkhome::server::database
