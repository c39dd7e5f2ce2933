// The account, device and catalogue stores on a SQLite file and on the test
// PostgreSQL, without HTTP: catalogue replacement, listing, folder summaries,
// device rows, kept totals, prepared statements reused on one connection, and
// a writer that waits for SQLite's write lock.
#include "database/account_store.h"
#include "database/catalogue_store.h"
#include "database/db.h"
#include "database/device_store.h"
#include "database/kept_accounts.h"
#include "database/search_rows.h"
#include "db_fixture.h"
#include "http/blocking.h"
#include "larkhome/testing/wait.h"

#include <fmt/format.h>
#include <soci/soci.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <thread>

using namespace larkhome::server;
using larkhome::test::DbKind;

namespace {

class StoreTest : public larkhome::test::DbBackendTest {
protected:
    void SetUp() override {
        DbBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        db_ = Open(2);
        user_ = NewUser("owner");
    }
    std::shared_ptr<database::Database> Open(std::size_t pool_size) {
        return database::InitDB(Config(pool_size));
    }
    std::uint64_t NewUser(const std::string& name) {
        models::User u;
        u.Username = name;
        u.PasswordHash = "h";
        db_->accounts().Create(u);
        return u.ID;
    }
    database::CatalogueStore& catalogue() { return db_->catalogue(); }
    // Searches until the account's copy for `q`'s order is kept (the first
    // search starts making it); false when it never is.
    bool WaitForSearchCopy(const database::CatalogueQuery& q) {
        return larkhome::testing::eventually([&] {
            if (catalogue().SearchCopyKept(user_, q.order_by)) return true;
            (void)catalogue().List(user_, q);
            return false;
        });
    }

    std::shared_ptr<database::Database> db_;
    std::uint64_t user_ = 0;
};

models::Resource Row(std::uint64_t user, const std::string& device, const std::string& id,
                     const std::string& name, const std::string& type = "audio", std::int64_t size = 1,
                     const std::string& folder = "Music") {
    models::Resource r;
    r.ID = "u" + std::to_string(user) + "_" + id;
    r.UserID = user;
    r.DeviceID = device;
    r.Name = name;
    r.Folder = folder;
    r.Type = type;
    r.Path = "/home/me/" + folder + "/" + name;
    r.Size = size;
    r.MimeType = "audio/mpeg";
    return r;
}

void Replace(database::CatalogueStore& store, std::uint64_t user, const std::string& device,
             std::vector<models::Resource> rows) {
    store.Replace(user, device, rows);
}

std::set<std::string> Names(const database::CataloguePage& page) {
    std::set<std::string> out;
    for (const auto& r : page.items) out.insert(r.Name);
    return out;
}

database::CatalogueQuery Query(std::int64_t page = 1, std::int64_t page_size = 100) {
    database::CatalogueQuery q;
    q.page = page;
    q.page_size = page_size;
    return q;
}

}  // namespace

TEST(PageOffset, NeverOverflows) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t page, size, offset;
    } cases[] = {
        {"first page", 1, 100, 0},
        {"third page", 3, 100, 200},
        {"below one", 0, 100, 0},
        {"negative", -7, 100, 0},
        {"largest page", kMax, 500, kMax},
        {"just past the product", kMax / 100 + 2, 100, kMax},
        {"product that still fits", kMax / 100 + 1, 100, kMax / 100 * 100},
    };
    for (const Case& c : cases) EXPECT_EQ(database::PageOffset(c.page, c.size), c.offset) << c.name;
}

TEST_P(StoreTest, ReplaceKeepsOnlyTheNewListOfThatDesktop) {
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "a1", "old1"), Row(user_, "deskA", "a2", "old2")});
    Replace(catalogue(), user_, "deskB", {Row(user_, "deskB", "b1", "other")});
    Replace(catalogue(), user_, "deskA", {Row(user_, "deskA", "a3", "new3")});
    EXPECT_EQ(Names(catalogue().List(user_, Query())), (std::set<std::string>{"new3", "other"}));

    Replace(catalogue(), user_, "deskA", {});  // an empty list empties that desktop only
    auto page = catalogue().List(user_, Query());
    EXPECT_EQ(Names(page), (std::set<std::string>{"other"}));
    EXPECT_EQ(page.total, 1);
}

// More rows than one stored batch, with repeated ids inside one batch and
// across batches: every field arrives, and of two rows with one id the later wins.
TEST_P(StoreTest, LargeReplaceStoresEveryFieldAndTheLaterOfTwoRowsWithOneID) {
    std::vector<models::Resource> rows;
    for (int i = 0; i < 450; ++i) {
        models::Resource r = Row(user_, "deskA", "r" + std::to_string(i), "n" + std::to_string(i),
                                 i % 2 ? "video" : "audio", 1000 + i, "F" + std::to_string(i % 7));
        r.Duration = i;
        r.Thumbnail = "t" + std::to_string(i);
        r.MimeType = "m" + std::to_string(i);
        rows.push_back(r);
    }
    rows.push_back(Row(user_, "deskA", "r3", "later-in-batch"));    // same batch as r3
    rows.push_back(Row(user_, "deskA", "r10", "later-elsewhere"));  // after several batches
    Replace(catalogue(), user_, "deskA", rows);

    EXPECT_EQ(catalogue().List(user_, Query()).total, 450);
    const std::string prefix = "u" + std::to_string(user_) + "_";
    EXPECT_EQ(catalogue().FindOwn(user_, prefix + "r3")->Name, "later-in-batch");
    EXPECT_EQ(catalogue().FindOwn(user_, prefix + "r10")->Name, "later-elsewhere");
    for (int i : {0, 199, 200, 401, 449}) {
        auto r = catalogue().FindOwn(user_, prefix + "r" + std::to_string(i));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->Name, "n" + std::to_string(i));
        EXPECT_EQ(r->DeviceID, "deskA");
        EXPECT_EQ(r->UserID, user_);
        EXPECT_EQ(r->Type, i % 2 ? "video" : "audio");
        EXPECT_EQ(r->Size, 1000 + i);
        EXPECT_EQ(r->Folder, "F" + std::to_string(i % 7));
        EXPECT_EQ(r->Path, "/home/me/F" + std::to_string(i % 7) + "/n" + std::to_string(i));
        EXPECT_EQ(r->Duration, i);
        EXPECT_EQ(r->Thumbnail, "t" + std::to_string(i));
        EXPECT_EQ(r->MimeType, "m" + std::to_string(i));
        EXPECT_FALSE(r->CreatedAt.is_zero());
    }
}

TEST_P(StoreTest, ARowOfAnotherDesktopMovesAndKeepsItsCreationTime) {
    Replace(catalogue(), user_, "deskA", {Row(user_, "deskA", "shared", "from A")});
    const auto id = "u" + std::to_string(user_) + "_shared";
    const auto created = catalogue().FindOwn(user_, id)->CreatedAt;
    Replace(catalogue(), user_, "deskB", {Row(user_, "deskB", "shared", "from B")});
    auto moved = catalogue().FindOwn(user_, id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->DeviceID, "deskB");
    EXPECT_EQ(moved->Name, "from B");
    EXPECT_EQ(moved->CreatedAt, created);
    EXPECT_GE(moved->UpdatedAt, created);
}

TEST_P(StoreTest, AFailedReplaceLeavesThePreviousCatalogue) {
    Replace(catalogue(), user_, "deskA", {Row(user_, "deskA", "keep", "kept")});
    std::vector<models::Resource> rows{Row(user_, "deskA", "x", "fine"),
                                       Row(user_, "deskA", "y", std::string(300, 'n'))};
    if (lite()) {
        // SQLite does not enforce the column width: the list is stored.
        catalogue().Replace(user_, "deskA", rows);
        EXPECT_EQ(catalogue().List(user_, Query()).total, 2);
    } else {
        EXPECT_THROW(catalogue().Replace(user_, "deskA", rows), database::Error);
        EXPECT_EQ(Names(catalogue().List(user_, Query())), (std::set<std::string>{"kept"}));
    }
}

// A second sync of one desktop with rows kept as they were, changed, gone,
// new, and one taken over from another desktop: the table ends as if the
// desktop's rows had been deleted and the list inserted (so even an unchanged
// row is created anew), while the taken-over row keeps its creation time.
TEST_P(StoreTest, AResyncEndsAsDeleteThenInsert) {
    const std::string prefix = "u" + std::to_string(user_) + "_";
    Replace(catalogue(), user_, "deskB", {Row(user_, "deskB", "moved", "on B")});
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "same", "same"), Row(user_, "deskA", "changed", "before"),
             Row(user_, "deskA", "gone", "gone"), Row(user_, "deskA", "typed", "t", "audio", 5)});
    const auto first = catalogue().FindOwn(user_, prefix + "same")->CreatedAt;
    const auto moved_created = catalogue().FindOwn(user_, prefix + "moved")->CreatedAt;
    // A value the desktop never sends as NULL, stored as NULL by an older writer.
    {
        auto sql = tdb_->Open();
        const std::string id = prefix + "same";
        *sql << "UPDATE resources SET thumbnail = NULL WHERE id <> :id", soci::use(id);
    }
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "new", "new"), Row(user_, "deskA", "same", "same"),
             Row(user_, "deskA", "changed", "after"), Row(user_, "deskA", "moved", "to A"),
             Row(user_, "deskA", "typed", "t", "audio", 5)});

    EXPECT_EQ(Names(catalogue().List(user_, Query())),
              (std::set<std::string>{"new", "same", "after", "to A", "t"}));
    EXPECT_FALSE(catalogue().FindOwn(user_, prefix + "gone"));
    for (const char* id : {"new", "same", "changed", "typed"}) {
        auto r = catalogue().FindOwn(user_, prefix + id);
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->DeviceID, "deskA") << id;
        EXPECT_GT(r->CreatedAt, first) << id;
        EXPECT_EQ(r->UpdatedAt, r->CreatedAt) << id;
    }
    auto moved = catalogue().FindOwn(user_, prefix + "moved");
    EXPECT_EQ(moved->DeviceID, "deskA");
    EXPECT_EQ(moved->CreatedAt, moved_created);
    long long null_thumbnails = -1;
    auto sql = tdb_->Open();
    *sql << "SELECT COUNT(*) FROM resources WHERE thumbnail IS NULL", soci::into(null_thumbnails);
    EXPECT_EQ(null_thumbnails, 0) << "the stored NULL counts as a change";
}

// Texts with every character COPY's text form escapes arrive unchanged; a NUL
// ends a text on PostgreSQL as a bound value always did.
TEST_P(StoreTest, EveryTextArrivesAsSent) {
    const std::string prefix = "u" + std::to_string(user_) + "_";
    const std::vector<std::string> names = {
        "tab\there", "line\nbreak", "a\\b",
        "\\N",       "\\.",         "quote ' \" \\ end",
        "音乐 ñ 🎵", " ",           std::string("multi\nline\r\n\ttext\\"),
    };
    std::vector<models::Resource> rows;
    for (std::size_t i = 0; i < names.size(); ++i) {
        models::Resource r = Row(user_, "deskA", "t" + std::to_string(i), names[i], "file", -5, names[i]);
        r.Thumbnail = names[i];
        r.MimeType = names[i];
        rows.push_back(r);
    }
    rows.push_back(Row(user_, "deskA", "nul", std::string("before\0after", 12)));
    Replace(catalogue(), user_, "deskA", rows);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto r = catalogue().FindOwn(user_, prefix + "t" + std::to_string(i));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->Name, names[i]);
        EXPECT_EQ(r->Folder, names[i]);
        EXPECT_EQ(r->Thumbnail, names[i]);
        EXPECT_EQ(r->MimeType, names[i]);
        EXPECT_EQ(r->Size, -5);
    }
    if (!lite()) {
        EXPECT_EQ(catalogue().FindOwn(user_, prefix + "nul")->Name, "before");
    }
}

// After a sync that failed half-way the connection serves the next one.
TEST_P(StoreTest, AFailedSyncLeavesTheConnectionUsable) {
    auto one = Open(1);
    Replace(one->catalogue(), user_, "deskA", {Row(user_, "deskA", "keep", "kept")});
    std::vector<models::Resource> rows;
    rows.reserve(3000);
    for (int i = 0; i < 3000; ++i) rows.push_back(Row(user_, "deskA", "r" + std::to_string(i), "fine"));
    rows.push_back(Row(user_, "deskA", "bad", "fine"));
    rows.back().Type = std::string(40, 't');  // wider than the column on PostgreSQL
    rows.push_back(Row(user_, "deskA", "after", "fine"));
    if (!lite()) {
        EXPECT_THROW(one->catalogue().Replace(user_, "deskA", rows), database::Error);
        EXPECT_EQ(Names(one->catalogue().List(user_, Query())), (std::set<std::string>{"kept"}));
    }
    Replace(one->catalogue(), user_, "deskA", {Row(user_, "deskA", "next", "next")});
    EXPECT_EQ(Names(one->catalogue().List(user_, Query())), (std::set<std::string>{"next"}));
}

TEST_P(StoreTest, ListingFiltersOrdersAndPages) {
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "1", "Beta.MP3", "audio", 30),
             Row(user_, "deskA", "2", "alpha.flac", "audio", 10),
             Row(user_, "deskA", "3", "abc.jpg", "image", 20, "Photos"),
             Row(user_, "deskA", "4", "Ärger.mp3", "audio", 5)});
    Replace(catalogue(), user_, "deskB", {Row(user_, "deskB", "5", "gamma.mp4", "video", 40)});
    const std::uint64_t stranger = NewUser("stranger");
    Replace(catalogue(), stranger, "deskS", {Row(stranger, "deskS", "6", "alpha.flac")});

    struct Case {
        const char* name;
        database::CatalogueQuery q;
        std::vector<std::string> names;  // in order when the order is defined
        long long total;
        bool ordered;
    };
    auto q = [](auto edit) {
        database::CatalogueQuery query = Query();
        edit(query);
        return query;
    };
    const std::vector<Case> cases = {
        {"everything of the caller",
         Query(),
         {"Beta.MP3", "alpha.flac", "abc.jpg", "Ärger.mp3", "gamma.mp4"},
         5,
         false},
        {"by type", q([](auto& x) { x.type = "image"; }), {"abc.jpg"}, 1, true},
        {"by folder, case-sensitive", q([](auto& x) { x.folder = "photos"; }), {}, 0, true},
        {"by folder", q([](auto& x) { x.folder = "Photos"; }), {"abc.jpg"}, 1, true},
        {"by device", q([](auto& x) { x.device_id = "deskB"; }), {"gamma.mp4"}, 1, true},
        {"keyword against the lower-cased path",
         q([](auto& x) { x.keyword = "mp3"; }),
         {"Beta.MP3", "Ärger.mp3"},
         2,
         false},
        {"underscore is a wildcard", q([](auto& x) { x.keyword = "a_c"; }), {"abc.jpg"}, 1, true},
        {"percent is a wildcard", q([](auto& x) { x.keyword = "al%ac"; }), {"alpha.flac"}, 1, true},
        {"by size, largest first",
         q([](auto& x) { x.order_by = "size DESC, id"; }),
         {"gamma.mp4", "Beta.MP3", "abc.jpg", "alpha.flac", "Ärger.mp3"},
         5,
         true},
        {"second page of two",
         q([](auto& x) {
             x.order_by = "size DESC, id";
             x.page = 2;
             x.page_size = 2;
         }),
         {"abc.jpg", "alpha.flac"},
         5,
         true},
        {"last, short page",
         q([](auto& x) {
             x.order_by = "size DESC, id";
             x.page = 3;
             x.page_size = 2;
         }),
         {"Ärger.mp3"},
         5,
         true},
        {"past the end", q([](auto& x) { x.page = 9; }), {}, 5, true},
        {"a page number too large to multiply",
         q([](auto& x) {
             x.page = std::numeric_limits<std::int64_t>::max();
             x.page_size = 500;
         }),
         {},
         5,
         true},
    };
    for (const Case& c : cases) {
        auto page = catalogue().List(user_, c.q);
        std::vector<std::string> got;
        got.reserve(page.items.size());
        for (const auto& r : page.items) got.push_back(r.Name);
        if (c.ordered) {
            EXPECT_EQ(got, c.names) << c.name;
        } else {
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
                      std::set<std::string>(c.names.begin(), c.names.end()))
                << c.name;
        }
        EXPECT_EQ(page.total, c.total) << c.name;
        for (const auto& r : page.items) EXPECT_EQ(r.UserID, user_) << c.name;
    }

    // Beyond ASCII the database lower-cases on its own terms: SQLite folds
    // ASCII letters only (PostgreSQL follows its server's locale).
    if (lite()) {
        EXPECT_EQ(catalogue().List(user_, q([](auto& x) { x.keyword = "ärger"; })).total, 0);
    }
    // Names sort by their lower-cased form.
    auto by_name = catalogue().List(user_, q([](auto& x) {
                                        x.order_by = "LOWER(name), id";
                                        x.type = "audio";
                                    }));
    ASSERT_EQ(by_name.items.size(), 3u);
    // Only the listing's own order texts reach a statement.
    EXPECT_THROW(catalogue().List(user_, q([](auto& x) { x.order_by = "size; DROP TABLE resources"; })),
                 database::Error);
    EXPECT_EQ(by_name.items[0].Name, "alpha.flac");
    EXPECT_EQ(by_name.items[1].Name, "Beta.MP3");
}

// One sync gives every row one creation time; names and sizes repeat too.
// Paged in any order, by the database or from the kept copy, every row comes
// exactly once, and the pages together are the one page holding them all.
TEST_P(StoreTest, PagesHoldEveryRowOnceWhenKeysTie) {
    std::vector<models::Resource> rows;
    for (int i = 0; i < 250; ++i) {
        // 50 names, each also in capitals (equal once lower-cased), 5 sizes.
        const std::string name = (i % 2 ? "Track " : "TRACK ") + std::to_string(i % 50);
        rows.push_back(Row(user_, "deskA", fmt::format("t{:03}", (i * 37) % 250), name,
                           i % 3 ? "audio" : "video", (i % 5) * 1000));
    }
    Replace(catalogue(), user_, "deskA", rows);
    struct View {
        const char* what;
        std::string type, keyword;
        std::size_t rows;
    };
    const std::vector<View> views = {
        {"all", "", "", 250}, {"one type", "audio", "", 166}, {"keyword", "", "track 1", 55}};
    auto ids = [](const database::CataloguePage& p) {
        std::vector<std::string> out;
        out.reserve(p.items.size() + p.rest_ids.size());
        for (const auto& r : p.items) out.push_back(r.ID);
        out.insert(out.end(), p.rest_ids.begin(), p.rest_ids.end());
        return out;
    };
    for (bool memory : {false, true}) {
        catalogue().UseMemorySearch(memory);
        for (const char* order : {"created_at DESC, id", "LOWER(name), id", "size DESC, id"}) {
            for (const View& v : views) {
                database::CatalogueQuery q = Query(1, 500);
                q.order_by = order;
                q.type = v.type;
                q.keyword = v.keyword;
                if (memory && !v.keyword.empty()) {
                    ASSERT_TRUE(WaitForSearchCopy(q)) << order;
                }
                const std::vector<std::string> whole = ids(catalogue().List(user_, q));
                ASSERT_EQ(whole.size(), v.rows) << order << " " << v.what;
                EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()).size(), v.rows) << order;
                for (std::int64_t size : {1, 7, 13, 100}) {
                    std::vector<std::string> paged;
                    q.page_size = size;
                    for (q.page = 1; q.page <= (static_cast<std::int64_t>(v.rows) + size - 1) / size;
                         ++q.page) {
                        const auto page = catalogue().List(user_, q);
                        EXPECT_EQ(page.total, static_cast<long long>(v.rows));
                        for (std::string& id : ids(page)) paged.push_back(std::move(id));
                    }
                    EXPECT_EQ(paged, whole) << order << " " << v.what << " pages of " << size
                                            << (memory ? " (kept copy)" : " (database)");
                }
            }
        }
    }
}

// A database an older relay set up holds the listing's indexes without the
// row id, and indexes by a filter's value: start-up drops them and makes
// those that end with the id.
TEST_P(StoreTest, StartReplacesIndexesWithoutTheRowID) {
    const auto indexes = [&](const std::string& name) {
        soci::session sql(db_->pool());
        long long n = 0;
        sql << (lite()
                    ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = :n"
                    : "SELECT COUNT(*) FROM pg_indexes WHERE indexname = :n AND schemaname = current_schema()"),
            soci::use(name, "n"), soci::into(n);
        return n;
    };
    {
        soci::session sql(db_->pool());
        sql << "DROP INDEX idx_resources_user_size_id";
        sql << "CREATE INDEX idx_resources_user_size ON resources (user_id, size)";
        sql << "CREATE INDEX idx_resources_user_type ON resources (user_id, type)";
        sql << "CREATE INDEX idx_resources_user_folder_summary ON resources (user_id, folder, type, size, device_id)";
    }
    auto again = Open(1);
    EXPECT_EQ(indexes("idx_resources_user_size"), 0);
    EXPECT_EQ(indexes("idx_resources_user_size_id"), 1);
    // A filter's rows come from the kept copy: no index by a filter's value.
    for (const char* filter : {"idx_resources_user_type", "idx_resources_user_type_created_id",
                               "idx_resources_user_device_created_id", "idx_resources_user_folder_summary"})
        EXPECT_EQ(indexes(filter), 0) << filter;
}

// Totals and folder summaries are kept between requests; every kind of
// catalogue write makes them count again.
TEST_P(StoreTest, KeptTotalsFollowEveryWrite) {
    auto total_of_full_pages = [&] { return catalogue().List(user_, Query(1, 1)).total; };
    auto folder_count = [&] {
        auto groups = catalogue().Folders(user_, "");
        return groups.empty() ? 0LL : groups.front().count;
    };
    Replace(catalogue(), user_, "deskA", {Row(user_, "deskA", "1", "a"), Row(user_, "deskA", "2", "b")});
    EXPECT_EQ(total_of_full_pages(), 2);
    EXPECT_EQ(folder_count(), 2);

    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "1", "a"), Row(user_, "deskA", "2", "b"), Row(user_, "deskA", "3", "c")});
    EXPECT_EQ(total_of_full_pages(), 3);
    EXPECT_EQ(folder_count(), 3);

    Replace(catalogue(), user_, "deskB", {Row(user_, "deskB", "4", "d")});
    EXPECT_EQ(total_of_full_pages(), 4);
    db_->devices().Unbind(user_, "deskB");
    EXPECT_EQ(total_of_full_pages(), 3);
    EXPECT_EQ(folder_count(), 3);

    // Two filters whose texts run together the same way keep separate totals.
    auto total_of = [&](std::string type, std::string folder) {
        database::CatalogueQuery q = Query(1, 1);
        q.type = std::move(type);
        q.folder = std::move(folder);
        return catalogue().List(user_, q).total;
    };
    EXPECT_EQ(total_of("audio", "Music"), 3);
    EXPECT_EQ(total_of("audio\x1fMusic", ""), 0);
    EXPECT_EQ(total_of("audio:5:Music", ""), 0);

    db_->accounts().DeleteCompletely(user_);
    EXPECT_EQ(total_of_full_pages(), 0);
    EXPECT_EQ(folder_count(), 0);
}

TEST_P(StoreTest, FolderSummaryGroupsAcrossDesktops) {
    Replace(catalogue(), user_, "desk-a",
            {Row(user_, "desk-a", "1", "x", "audio", 10), Row(user_, "desk-a", "2", "y", "audio", 5)});
    Replace(
        catalogue(), user_, "desk-b",
        {Row(user_, "desk-b", "3", "z", "audio", 1), Row(user_, "desk-b", "4", "p", "image", 7, "Photos")});
    auto groups = catalogue().Folders(user_, "");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].folder, "Music");
    EXPECT_EQ(groups[0].type, "audio");
    EXPECT_EQ(groups[0].count, 3);
    EXPECT_EQ(groups[0].total_size, 16);
    EXPECT_EQ(groups[0].device_id, "desk-b");
    auto images = catalogue().Folders(user_, "image");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].folder, "Photos");
    EXPECT_TRUE(catalogue().Folders(NewUser("empty"), "").empty());
}

TEST_P(StoreTest, DeviceRowsFollowTheirTunnels) {
    auto& devices = db_->devices();
    devices.FileOnTunnelOpen(user_, "pc-1", "Study", "pc");
    devices.FileOnTunnelOpen(user_, "pc-2", "Laptop", "");
    auto list = devices.List(user_);
    ASSERT_EQ(list.size(), 2u);
    for (const auto& d : list) {
        EXPECT_TRUE(d.IsOnline) << d.ID;
        EXPECT_TRUE(d.LastSeenAt.is_zero()) << d.ID;
    }
    devices.SetOnline(user_, "pc-2", true);
    list = devices.List(user_);
    EXPECT_EQ(list.front().ID, "pc-2");  // most recently seen first
    EXPECT_EQ(list.back().DeviceType, "pc");
    devices.SetOnline(user_, "pc-2", false);
    EXPECT_FALSE(devices.List(user_).front().IsOnline);

    // The same desktop signed in to another account moves there with its new name.
    const std::uint64_t other = NewUser("other");
    devices.FileOnTunnelOpen(other, "pc-1", "Renamed", "pc");
    ASSERT_EQ(devices.List(other).size(), 1u);
    EXPECT_EQ(devices.List(other).front().DeviceName, "Renamed");
    EXPECT_EQ(devices.List(user_).size(), 1u);

    // Unbinding touches only the caller's rows; an unknown id is no error.
    Replace(catalogue(), user_, "pc-2", {Row(user_, "pc-2", "1", "a")});
    devices.Unbind(other, "pc-2");
    EXPECT_EQ(devices.List(user_).size(), 1u);
    devices.Unbind(user_, "pc-2");
    devices.Unbind(user_, "no-such-device");
    EXPECT_TRUE(devices.List(user_).empty());
    EXPECT_EQ(catalogue().List(user_, Query()).total, 0);
}

// One pooled connection serves every call, so each verb runs its kept
// statement again: it sees what other connections wrote in between.
TEST_P(StoreTest, KeptStatementsSeeLaterWrites) {
    auto one = Open(1);
    auto other = Open(1);
    models::User u;
    u.Username = "again";
    u.PasswordHash = "h";
    one->accounts().Create(u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(one->accounts().IsActive(u.ID)) << round;
        EXPECT_EQ(one->accounts().FindActiveByID(u.ID)->Username, "again") << round;
        EXPECT_TRUE(one->accounts().FindActiveByUsername("again")) << round;
    }
    other->accounts().DeleteCompletely(u.ID);
    EXPECT_FALSE(one->accounts().IsActive(u.ID));
    EXPECT_FALSE(one->accounts().FindActiveByID(u.ID));
    EXPECT_FALSE(one->accounts().FindActiveByUsername("again"));
    // A failed statement drops the connection's kept ones; the next call prepares afresh.
    models::User twin = u;
    twin.ID = 0;
    one->accounts().Create(twin);
    EXPECT_THROW(one->accounts().Create(twin), database::Error);
    EXPECT_TRUE(one->accounts().IsActive(twin.ID));
}

// A writer that finds SQLite's write lock taken waits for it instead of failing.
TEST_P(StoreTest, AWriterWaitsForTheWriteLock) {
    if (!lite()) GTEST_SKIP() << "PostgreSQL locks rows, not the database";
    auto holder = tdb_->Open();
    *holder << "BEGIN IMMEDIATE";
    *holder << "INSERT INTO devices (id, user_id, device_name, device_type) VALUES ('held', 1, 'n', 'pc')";
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        models::User u;
        u.Username = "waiting";
        u.PasswordHash = "h";
        db_->accounts().Create(u);
        done = true;
        return u.ID;
    });
    // The writer cannot finish while the lock is held; give it time to block on it.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(done);
    *holder << "COMMIT";
    EXPECT_GT(writer.get(), 0u);
}

// Keyword search is answered from memory: for every kind of keyword it gives
// the rows, order, pages and totals the database's own LIKE gives.
TEST_P(StoreTest, KeywordSearchGivesWhatTheDatabaseGives) {
    std::vector<models::Resource> rows;
    const std::vector<std::string> names = {
        "Beta.MP3",           "alpha.flac",    "abc.jpg",         "Ärger.mp3",       "音乐 周杰伦.mp3",
        "周末 Live.MP4",      "100% pure.mp3", "under_score.ogg", "back\\slash.txt", "ΣΟΦΙΑ.flac",
        "CamelCase Song.Mp3", "a.b",           "track 9999.mp3",  "track 19999.mp3", "x%y_z.wav",
        "ÉCOLE.mp3",          "trailing%",     "ñandú.jpg"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        rows.push_back(Row(user_, i % 3 ? "deskA" : "deskB", "k" + std::to_string(i), names[i],
                           i % 2 ? "audio" : "video", static_cast<std::int64_t>(1000 - i * 7),
                           i % 4 ? "Music" : "音乐"));
    }
    Replace(catalogue(), user_, "deskA", {});
    std::vector<models::Resource> a, b;
    for (auto& r : rows) (r.DeviceID == "deskA" ? a : b).push_back(r);
    Replace(catalogue(), user_, "deskA", a);
    Replace(catalogue(), user_, "deskB", b);
    const std::uint64_t stranger = NewUser("stranger");
    Replace(catalogue(), stranger, "deskS", {Row(stranger, "deskS", "s1", "Beta.MP3")});

    const std::vector<std::string> keywords = {"mp3",     "MP3",  "beta", "音乐",  "周",    "ärger", "Ärger",
                                               "σοφια",   "%",    "_",    "a_c",   "al%ac", "100%",  "r_s",
                                               "\\",      "\\%",  "\\_",  "k\\s",  "e\\",   "x%y",   "9999",
                                               "track 9", "zzzz", "é",    "école", "live",  ".",     "/home",
                                               "ñ",       "a.b",  "%%",   "_%_",   " ",     "song.m"};
    struct View {
        std::string order;
        std::string type, folder, device;
        std::int64_t page_size;
    };
    const std::vector<View> views = {
        {"size DESC, id", "", "", "", 100},      {"LOWER(name), id", "", "", "", 100},
        {"size DESC, id", "", "", "", 3},        {"LOWER(name), id", "audio", "", "", 2},
        {"size DESC, id", "", "Music", "", 100}, {"size DESC, id", "video", "音乐", "deskB", 1},
        {"size DESC, id", "", "nowhere", "", 5}};
    auto list = [&](bool memory, const std::string& keyword, const View& v, std::int64_t page) {
        catalogue().UseMemorySearch(memory);
        database::CatalogueQuery q = Query(page, v.page_size);
        q.keyword = keyword;
        q.order_by = v.order;
        q.type = v.type;
        q.folder = v.folder;
        q.device_id = v.device;
        if (memory) {
            EXPECT_TRUE(WaitForSearchCopy(q));  // so the copy answers, not the database
        }
        auto got = catalogue().List(user_, q);
        catalogue().UseMemorySearch(true);
        return got;
    };
    auto ids = [](const database::CataloguePage& p) {
        std::vector<std::string> out;
        out.reserve(p.items.size());
        for (const auto& r : p.items) out.push_back(r.ID + "|" + r.Name + "|" + r.Path);
        return out;
    };
    for (const std::string& keyword : keywords) {
        for (const View& v : views) {
            for (std::int64_t page = 1; page <= 4; ++page) {
                const auto want = list(false, keyword, v, page);
                const auto got = list(true, keyword, v, page);
                const std::string what = "keyword [" + keyword + "] " + v.order + " " + v.type + "/" +
                                         v.folder + "/" + v.device + " page " + std::to_string(page);
                EXPECT_EQ(ids(got), ids(want)) << what;
                EXPECT_EQ(got.total, want.total) << what;
            }
        }
    }

    // Some answers spelled out, so both ways cannot be wrong together.
    struct Case {
        const char* name;
        std::string keyword;
        long long total;
    } cases[] = {
        {"lower-case keyword over mixed-case names", "mp3", 8},
        {"CJK in a name and a folder of the path", "音乐", 5},
        {"percent as a wildcard", "x%y", 1},
        {"underscore as a wildcard", "r_s", 1},
        {"no match", "zzzz", 0},
        {"another account's row is never found", "beta", 1},
    };
    for (const Case& c : cases) {
        database::CatalogueQuery q = Query();
        q.keyword = c.keyword;
        EXPECT_EQ(catalogue().List(user_, q).total, c.total) << c.name;
    }
}

// The database's own keyword search (no copy kept) reads plain ASCII texts and
// all others alike: on PostgreSQL an ASCII text is lowered as C does and any
// other by the database's rules, so texts that mix both, letters whose lower
// case is ASCII (the Kelvin sign, a dotted capital I) and full pages (whose
// total is counted by a statement of its own) give what the kept copy gives.
TEST_P(StoreTest, DatabaseKeywordSearchGivesWhatTheCopyGives) {
    const std::vector<std::string> names = {
        "Song.MP3",      "SONG two.flac",     "my song",        "\u212Aelvin Scale.mp3",
        "kelvin.mp3",    "\u0130stanbul.mp3", "istanbul.ogg",   "ÄRGER live.mp3",
        "ärger.mp3",     "Straße.MP3",        "ΣΟΦΙΑΣ.mp3",     "caf\u00C9.mp3",
        "CAFE.mp3",      "x%y_z.mp3",         "TRACK 9999.mp3", "track 99990.mp3",
        "100% song.mp3", "under_score.mp3",   "a\\b.mp3",       "plain.txt"};
    std::vector<models::Resource> rows;
    for (std::size_t i = 0; i < names.size(); ++i)
        rows.push_back(Row(user_, "deskA", "n" + std::to_string(i), names[i], i % 2 ? "audio" : "video",
                           static_cast<std::int64_t>(5000 - i * 13)));
    Replace(catalogue(), user_, "deskA", rows);
    const std::vector<std::string> keywords = {"song",       "kelvin", "k",      "istanbul",
                                               "i",          "ärger",  "straße", "σοφιας",
                                               "café",       "cafe",   "é",      "mp3",
                                               "x%y",        "r_s",    "100%",   "\\",
                                               "track 9999", "9",      ".",      "/home/me/music/s"};
    struct View {
        std::string order, type;
        std::int64_t page_size;
    };
    // Pages of 2 are full for most keywords: the total is then counted apart.
    const std::vector<View> views = {{"size DESC, id", "", 2},
                                     {"LOWER(name), id", "", 2},
                                     {"size DESC, id", "audio", 2},
                                     {"LOWER(name), id", "", 100}};
    auto list = [&](bool memory, const std::string& keyword, const View& v, std::int64_t page) {
        database::CatalogueQuery q = Query(page, v.page_size);
        q.keyword = keyword;
        q.order_by = v.order;
        q.type = v.type;
        catalogue().UseMemorySearch(memory);
        if (memory) {
            EXPECT_TRUE(WaitForSearchCopy(q));
        }
        auto got = catalogue().List(user_, q);
        catalogue().UseMemorySearch(true);
        return got;
    };
    auto ids = [](const database::CataloguePage& p) {
        std::vector<std::string> out;
        out.reserve(p.items.size());
        for (const auto& r : p.items) out.push_back(r.Name);
        return out;
    };
    for (const std::string& keyword : keywords) {
        for (const View& v : views) {
            for (std::int64_t page : {1, 2, 3}) {
                const auto want = list(true, keyword, v, page);
                const auto got = list(false, keyword, v, page);
                const std::string what = "keyword [" + keyword + "] " + v.order + " " + v.type + " page " +
                                         std::to_string(page) + " of " + std::to_string(v.page_size);
                EXPECT_EQ(ids(got), ids(want)) << what;
                EXPECT_EQ(got.total, want.total) << what;
            }
        }
    }
    // Answers both databases give, spelled out.
    struct Case {
        const char* name;
        std::string keyword;
        long long total;
    } cases[] = {
        {"ASCII letters of either case", "song", 4},
        {"percent as a wildcard", "x%y", 1},
        {"underscore as a wildcard", "r_s", 1},
        {"a backslash is a plain character on SQLite, an escape on PostgreSQL", "a\\b", lite() ? 1 : 0},
        {"no match", "zzzz", 0},
    };
    catalogue().UseMemorySearch(false);
    for (const Case& c : cases) {
        database::CatalogueQuery q = Query(1, 2);
        q.keyword = c.keyword;
        EXPECT_EQ(catalogue().List(user_, q).total, c.total) << c.name;
    }
    catalogue().UseMemorySearch(true);
}

// A kept search never outlives a write: syncs, an unbound desktop and a
// deleted account are seen by the next search.
TEST_P(StoreTest, KeywordSearchFollowsEveryWrite) {
    // After a sync the copy it made answers; after other writes the first search
    // is the database's and the one after the new copy's: both alike.
    auto found = [&](const std::string& keyword) {
        database::CatalogueQuery q = Query();
        q.keyword = keyword;
        q.order_by = "LOWER(name), id";
        auto names = [&] {
            std::vector<std::string> out;
            for (const auto& r : catalogue().List(user_, q).items) out.push_back(r.Name);
            return out;
        };
        auto first = names();
        EXPECT_TRUE(WaitForSearchCopy(q));
        EXPECT_EQ(names(), first) << keyword;
        return first;
    };
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "1", "song one.mp3"), Row(user_, "deskA", "2", "two.mp3")});
    EXPECT_EQ(found("song"), (std::vector<std::string>{"song one.mp3"}));

    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "1", "renamed.mp3"), Row(user_, "deskA", "2", "two.mp3"),
             Row(user_, "deskA", "3", "new song.mp3")});
    EXPECT_EQ(found("song"), (std::vector<std::string>{"new song.mp3"}));
    EXPECT_EQ(found("renamed"), (std::vector<std::string>{"renamed.mp3"}));

    Replace(catalogue(), user_, "deskB", {Row(user_, "deskB", "4", "b song.mp3")});
    EXPECT_EQ(found("song"), (std::vector<std::string>{"b song.mp3", "new song.mp3"}));
    db_->devices().Unbind(user_, "deskB");
    EXPECT_EQ(found("song"), (std::vector<std::string>{"new song.mp3"}));

    // A row another account's desktop reports with the same id moves there.
    const std::uint64_t other = NewUser("other");
    models::Resource moved = Row(user_, "deskO", "3", "new song.mp3");
    moved.UserID = other;
    Replace(catalogue(), other, "deskO", {moved});
    EXPECT_EQ(found("song"), (std::vector<std::string>{}));

    db_->accounts().DeleteCompletely(user_);
    EXPECT_EQ(found("mp3"), (std::vector<std::string>{}));
}

// No search waits for a copy to be made: with the background pool held busy
// the first search after a change is answered by the database, and the
// searches after the copy is kept are answered from it.
TEST_P(StoreTest, FirstSearchAfterChangeDoesNotWaitForCopy) {
    http::BlockingPool pool(1);
    std::promise<void> release;
    boost::asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
    auto db = database::InitDB(Config(2), &pool);
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (...) {}
        }
    } release_on_exit{release};
    database::CatalogueStore& store = db->catalogue();
    models::User u;
    u.Username = "searcher";
    u.PasswordHash = "h";
    db->accounts().Create(u);
    Replace(store, u.ID, "deskA",
            {Row(u.ID, "deskA", "1", "song one.mp3"), Row(u.ID, "deskA", "2", "two.mp3"),
             Row(u.ID, "deskA", "3", "Song Three.flac")});
    database::CatalogueQuery q = Query();
    q.keyword = "song";
    q.order_by = "LOWER(name), id";
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& r : store.List(u.ID, q).items) out.push_back(r.Name);
        return out;
    };
    const std::vector<std::string> want = {"song one.mp3", "Song Three.flac"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(names(), want);  // the pool cannot make the copy yet
    EXPECT_FALSE(store.SearchCopyKept(u.ID, q.order_by));

    EXPECT_EQ(store.copy_answers(), 0u);

    // The sync made the copy in the listing's default order itself, searched or not.
    EXPECT_TRUE(store.SearchCopyKept(u.ID, "created_at DESC, id"));

    release.set_value();
    ASSERT_TRUE(larkhome::testing::eventually([&] { return store.SearchCopyKept(u.ID, q.order_by); }));
    EXPECT_EQ(names(), want);
    EXPECT_EQ(store.copy_answers(), 1u);

    // A sync that changes rows makes the copies of the orders searched so far
    // before it commits: the first search after it is answered from them.
    Replace(store, u.ID, "deskA",
            {Row(u.ID, "deskA", "1", "song one.mp3"), Row(u.ID, "deskA", "2", "a song.mp3"),
             Row(u.ID, "deskA", "3", "Three.flac")});
    EXPECT_TRUE(store.SearchCopyKept(u.ID, q.order_by));
    EXPECT_TRUE(store.SearchCopyKept(u.ID, "created_at DESC, id"));
    EXPECT_FALSE(store.SearchCopyKept(u.ID, "size DESC, id"));  // never asked for
    EXPECT_EQ(names(), (std::vector<std::string>{"a song.mp3", "song one.mp3"}));
    EXPECT_EQ(store.copy_answers(), 2u);
    pool.join();
}

// Pages deep in the listing, and filtered pages, are read from the kept copy
// of their order: the same rows, order and total as the database's own page,
// for every filter and order, with names, sizes and creation times that many
// rows share.
TEST_P(StoreTest, DeepPagesGiveWhatTheDatabaseGives) {
    // Every order searched once, so the syncs below make all three copies
    // (the first read whole, the others from it) before they commit.
    for (const char* order : {"created_at DESC, id", "LOWER(name), id", "size DESC, id"}) {
        database::CatalogueQuery q = Query();
        q.keyword = "song";
        q.order_by = order;
        (void)catalogue().List(user_, q);
    }
    std::vector<models::Resource> a, b;
    for (int i = 0; i < 2600; ++i) {
        const std::string name = (i % 2 ? "Song " : "song ") + std::to_string(i % 300) + ".mp3";
        auto r = Row(user_, i % 5 ? "deskA" : "deskB", "d" + std::to_string(i), name,
                     i % 3 ? "audio" : "video", i % 37, i % 4 ? "Music" : "Other");
        (i % 5 ? a : b).push_back(std::move(r));
    }
    Replace(catalogue(), user_, "deskA", a);
    Replace(catalogue(), user_, "deskB", b);
    struct View {
        std::string type, folder, device;
    };
    const std::vector<View> views = {{"", "", ""}, {"audio", "", ""}, {"", "Music", ""}, {"", "", "deskA"}};
    auto ids = [](const database::CataloguePage& p) {
        std::vector<std::string> out;
        out.reserve(p.items.size());
        for (const auto& r : p.items) out.push_back(r.ID);
        return out;
    };
    // The sort key of each row, and (each order ending with the id) the rows themselves.
    auto keys = [](const database::CataloguePage& p, const std::string& order) {
        std::vector<std::string> out;
        for (const auto& r : p.items) {
            if (order == "size DESC, id") {
                out.push_back(std::to_string(r.Size));
            } else if (order == "LOWER(name), id") {
                std::string lower = r.Name;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                out.push_back(lower);
            } else {
                out.push_back(r.CreatedAt.ToStorage());
            }
        }
        return out;
    };
    const std::uint64_t before = catalogue().copy_answers();
    for (const char* order : {"created_at DESC, id", "LOWER(name), id", "size DESC, id"}) {
        EXPECT_TRUE(catalogue().SearchCopyKept(user_, order)) << order;
        for (const View& v : views) {
            for (std::int64_t page : {1, 2, 21, 22, 26, 27}) {
                database::CatalogueQuery q = Query(page);
                q.order_by = order;
                q.type = v.type;
                q.folder = v.folder;
                q.device_id = v.device;
                catalogue().UseMemorySearch(false);
                const auto want = catalogue().List(user_, q);
                catalogue().UseMemorySearch(true);
                const auto got = catalogue().List(user_, q);
                const std::string what = std::string(order) + " " + v.type + "/" + v.folder + "/" + v.device +
                                         " page " + std::to_string(page);
                EXPECT_EQ(keys(got, order), keys(want, order)) << what;
                EXPECT_EQ(ids(got), ids(want)) << what;
                EXPECT_EQ(got.total, want.total) << what;
            }
        }
        // The copy's pages hold every row once.
        std::set<std::string> seen;
        std::size_t rows = 0;
        for (std::int64_t page = 21; page <= 27; ++page) {
            database::CatalogueQuery q = Query(page);
            q.order_by = order;
            for (const std::string& id : ids(catalogue().List(user_, q))) {
                seen.insert(id);
                ++rows;
            }
        }
        EXPECT_EQ(rows, 600u) << order;
        EXPECT_EQ(seen.size(), 600u) << order;
    }
    EXPECT_GT(catalogue().copy_answers(), before);
}

// Another relay process sharing the database changes rows this one never
// hears of: the very next keyword search, listing total and folder summary see
// them, although each was kept the moment before. On PostgreSQL a trigger
// counts writes from outside any relay too.
TEST_P(StoreTest, AWriteOfAnotherProcessIsSeenAtOnce) {
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "1", "song one.mp3"), Row(user_, "deskA", "2", "two.mp3"),
             Row(user_, "deskA", "3", "Song Three.flac")});
    database::CatalogueQuery search = Query();
    search.keyword = "song";
    search.order_by = "LOWER(name), id";
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& r : catalogue().List(user_, search).items) out.push_back(r.Name);
        return out;
    };
    auto total = [&] { return catalogue().List(user_, Query(1, 1)).total; };
    auto folder_count = [&] {
        long long n = 0;
        for (const auto& g : catalogue().Folders(user_, "")) n += g.count;
        return n;
    };
    auto other = Open(1);  // a second relay on the same database
    auto raw = [&](const std::string& text) {
        soci::session sql(other->pool());
        sql << text;
    };
    const std::string uid = std::to_string(user_);
    const std::uint64_t neighbour = NewUser("neighbour");
    struct Case {
        const char* name;
        bool outside_relay;  // a plain SQL write, counted by PostgreSQL's trigger
        std::function<void()> write;
        std::vector<std::string> found;
        long long total;
        bool copy_current = false;  // the write left this account's rows alone
    };
    const std::vector<Case> cases = {
        {"sync of another account",
         false,
         [&] {
             Replace(other->catalogue(), neighbour, "deskN", {Row(neighbour, "deskN", "1", "song n.mp3")});
         },
         {"song one.mp3", "Song Three.flac"},
         3,
         true},
        {"another account's sync takes over a row",
         false,
         [&] {
             models::Resource taken = Row(neighbour, "deskN", "x", "Song Three.flac");
             taken.ID = "u" + uid + "_3";
             Replace(other->catalogue(), neighbour, "deskN",
                     {Row(neighbour, "deskN", "1", "song n.mp3"), taken});
         },
         {"song one.mp3"},
         2},
        {"sync with a rename",
         false,
         [&] {
             Replace(other->catalogue(), user_, "deskA",
                     {Row(user_, "deskA", "1", "song one.mp3"), Row(user_, "deskA", "2", "two.mp3"),
                      Row(user_, "deskA", "3", "renamed.flac")});
         },
         {"song one.mp3"},
         3},
        {"sync of a second desktop",
         false,
         [&] { Replace(other->catalogue(), user_, "deskB", {Row(user_, "deskB", "4", "b song.mp3")}); },
         {"b song.mp3", "song one.mp3"},
         4},
        {"unbound desktop", false, [&] { other->devices().Unbind(user_, "deskB"); }, {"song one.mp3"}, 3},
        {"plain update",
         true,
         [&] {
             raw("UPDATE resources SET name = 'x song.mp3', path = '/x song.mp3' WHERE id = 'u" + uid +
                 "_2'");
         },
         {"song one.mp3", "x song.mp3"},
         3},
        {"plain insert",
         true,
         [&] {
             raw("INSERT INTO resources (id, user_id, device_id, name, folder, type, path, size) VALUES ('u" +
                 uid + "_5', " + uid +
                 ", 'deskA', 'last song.mp3', 'Music', 'audio', '/m/last song.mp3', 1)");
         },
         {"last song.mp3", "song one.mp3", "x song.mp3"},
         4},
        {"plain delete",
         true,
         [&] { raw("DELETE FROM resources WHERE id = 'u" + uid + "_1'"); },
         {"last song.mp3", "x song.mp3"},
         3},
    };
    for (const Case& c : cases) {
        if (c.outside_relay && lite()) continue;
        ASSERT_TRUE(WaitForSearchCopy(search)) << c.name;
        (void)names();
        (void)total();
        (void)folder_count();
        const std::uint64_t answered = catalogue().copy_answers();
        c.write();
        EXPECT_EQ(names(), c.found) << c.name;
        // A copy made again after the change was heard may answer as well.
        if (c.copy_current) {
            EXPECT_EQ(catalogue().copy_answers(), answered + 1) << c.name;
        }
        EXPECT_EQ(total(), c.total) << c.name;
        EXPECT_EQ(folder_count(), c.total) << c.name;
    }
}

// Another relay process re-syncs an account whose copies this one keeps, or
// (PostgreSQL) plain SQL changes its rows: the first search after it is
// answered by the database, and makes its order's copy again, which then
// answers what the database gives.
TEST_P(StoreTest, ACopyIsMadeAgainByTheFirstSearchAfterAnotherProcessWrites) {
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "1", "song one.mp3", "audio", 3), Row(user_, "deskA", "2", "two.mp3"),
             Row(user_, "deskA", "3", "Song Three.flac", "audio", 2)});
    database::CatalogueQuery by_name = Query();
    by_name.keyword = "song";
    by_name.order_by = "LOWER(name), id";
    // (Rows of one sync share their creation time: the database orders those as it likes.)
    database::CatalogueQuery largest = by_name;
    largest.order_by = "size DESC, id";
    ASSERT_TRUE(WaitForSearchCopy(by_name));
    ASSERT_TRUE(WaitForSearchCopy(largest));
    auto other = Open(1);  // a second relay on the same database
    const std::string uid = std::to_string(user_);
    struct Case {
        const char* name;
        bool outside_relay;  // plain SQL: only PostgreSQL's trigger counts it
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"re-sync with a rename and a new row", false,
         [&] {
             Replace(other->catalogue(), user_, "deskA",
                     {Row(user_, "deskA", "1", "song one.mp3", "audio", 3),
                      Row(user_, "deskA", "2", "a song.mp3", "audio", 5),
                      Row(user_, "deskA", "4", "Song Four.ogg", "audio", 9)});
         }},
        {"sync of a second desktop", false,
         [&] {
             Replace(other->catalogue(), user_, "deskB",
                     {Row(user_, "deskB", "5", "b song.mp3", "audio", 7)});
         }},
        {"plain update", true,
         [&] {
             soci::session sql(other->pool());
             sql << "UPDATE resources SET name = 'x song.mp3', path = '/x song.mp3' WHERE id = 'u" + uid +
                        "_1'";
         }},
    };
    for (const Case& c : cases) {
        if (c.outside_relay && lite()) continue;
        c.write();
        for (const database::CatalogueQuery& q : {by_name, largest}) {
            EXPECT_FALSE(catalogue().SearchCopyKept(user_, q.order_by)) << c.name;
            ASSERT_TRUE(WaitForSearchCopy(q)) << c.name;
        }
        for (const database::CatalogueQuery& q : {by_name, largest}) {
            const std::uint64_t answered = catalogue().copy_answers();
            const database::CataloguePage kept = catalogue().List(user_, q);
            EXPECT_EQ(catalogue().copy_answers(), answered + 1) << c.name;
            catalogue().UseMemorySearch(false);
            const database::CataloguePage direct = catalogue().List(user_, q);
            catalogue().UseMemorySearch(true);
            std::vector<std::string> kept_ids, direct_ids;
            for (const auto& r : kept.items) kept_ids.push_back(r.ID + " " + r.Name);
            for (const auto& r : direct.items) direct_ids.push_back(r.ID + " " + r.Name);
            EXPECT_EQ(kept_ids, direct_ids) << c.name << " " << q.order_by;
            EXPECT_EQ(kept.total, direct.total) << c.name;
        }
    }
}

// A search right after a write the relay did not make finds every kept copy
// stale: the database answers it at once, and each order's copy is made
// again by the searches in that order.
TEST_P(StoreTest, SearchesRightAfterAWriteByHandGiveTheNewRows) {
    Replace(catalogue(), user_, "deskA",
            {Row(user_, "deskA", "1", "song one.mp3", "audio", 3), Row(user_, "deskA", "2", "two.mp3"),
             Row(user_, "deskA", "3", "Song Three.flac", "audio", 2)});
    std::vector<database::CatalogueQuery> orders;
    for (const char* order : {"created_at DESC, id", "LOWER(name), id", "size DESC, id"}) {
        database::CatalogueQuery q = Query();
        q.keyword = "song";
        q.order_by = order;
        ASSERT_TRUE(WaitForSearchCopy(q)) << order;
        orders.push_back(q);
    }
    {
        soci::session sql(db_->pool());
        sql << "UPDATE resources SET name = 'x song.mp3', path = '/x song.mp3' WHERE id = 'u" +
                   std::to_string(user_) + "_2'";
        // SQLite tells nobody of a plain write: whoever writes by hand raises the revision too.
        if (lite()) sql << "UPDATE catalogue_revision SET n = n + 1 WHERE id = 1";
    }
    for (const database::CatalogueQuery& q : orders) {
        const std::uint64_t answered = catalogue().copy_answers();
        const database::CataloguePage page = catalogue().List(user_, q);  // at once: the database answers
        EXPECT_EQ(page.total, 3) << q.order_by;
        EXPECT_EQ(catalogue().copy_answers(), answered) << q.order_by;
        EXPECT_TRUE(std::any_of(page.items.begin(), page.items.end(), [](const models::Resource& r) {
            return r.Name == "x song.mp3";
        })) << q.order_by;
    }
    for (const database::CatalogueQuery& q : orders) ASSERT_TRUE(WaitForSearchCopy(q)) << q.order_by;
    for (const database::CatalogueQuery& q : orders) {
        const std::uint64_t answered = catalogue().copy_answers();
        EXPECT_EQ(catalogue().List(user_, q).total, 3) << q.order_by;
        EXPECT_EQ(catalogue().copy_answers(), answered + 1) << q.order_by;
    }
}

// Another process's syncs of another account, one after another, leave this
// account's kept copy current: each write stamps only its own account.
TEST_P(StoreTest, AnotherAccountsSyncsLeaveThisAccountsCopyCurrent) {
    Replace(catalogue(), user_, "deskA", {Row(user_, "deskA", "1", "song one.mp3")});
    database::CatalogueQuery q = Query();
    q.keyword = "song";
    ASSERT_TRUE(WaitForSearchCopy(q));
    auto other = Open(1);
    const std::uint64_t neighbour = NewUser("neighbour");
    for (int i = 0; i < 50; ++i)
        Replace(other->catalogue(), neighbour, "deskN",
                {Row(neighbour, "deskN", std::to_string(i), "n.mp3")});
    EXPECT_TRUE(catalogue().SearchCopyKept(user_, q.order_by));
    const std::uint64_t answered = catalogue().copy_answers();
    EXPECT_EQ(catalogue().List(user_, q).total, 1);
    EXPECT_EQ(catalogue().copy_answers(), answered + 1);
}

// The guard's account rows and the device lists kept between requests are
// given only while current: a write of this relay is seen at once, one of
// another relay process on the same database or of plain SQL as soon as this
// relay hears of it: PostgreSQL's notification, or SQLite's next look-up
// (which reads data_version).
TEST_P(StoreTest, KeptAccountsFollowEveryWrite) {
    auto& accounts = db_->accounts();
    auto& devices = db_->devices();
    auto other = Open(1);  // a second relay on the same database
    auto raw = [&](const std::string& text) {
        soci::session sql(other->pool());
        sql << text;
    };
    const std::uint64_t moved_to = NewUser("moved-to");
    const std::string uid = std::to_string(user_);
    devices.FileOnTunnelOpen(user_, "pc-1", "Study", "pc");
    auto text = [](const std::vector<models::Device>& list) {
        std::string out;
        for (const auto& d : list) out += models::DeviceToJson(d).dump();
        return out;
    };
    auto account_text = [](const std::optional<models::User>& u) {
        return u ? u->Username + "|" + u->Nickname : std::string("none");
    };
    // Both read through (and so kept) until both are given from memory.
    auto keep = [&] {
        return larkhome::testing::eventually([&] {
            const bool active = accounts.FindActiveByID(user_).has_value();
            (void)devices.List(user_);
            return (!active || accounts.KeptActiveByID(user_)) && devices.KeptList(user_);
        });
    };
    struct Case {
        const char* name;
        bool here;  // written by this relay, else by another or by plain SQL
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"tunnel ends", false, [&] { other->devices().SetOnline(user_, "pc-1", false); }},
        {"desktop moves to another account", false,
         [&] { other->devices().FileOnTunnelOpen(moved_to, "pc-1", "Moved", "pc"); }},
        {"desktop back under a new name, this relay", true,
         [&] { devices.FileOnTunnelOpen(user_, "pc-1", "Renamed", "pc"); }},
        {"tunnel opens, this relay", true, [&] { devices.SetOnline(user_, "pc-1", true); }},
        {"second desktop", false, [&] { other->devices().FileOnTunnelOpen(user_, "pc-2", "Laptop", ""); }},
        {"unbound", false, [&] { other->devices().Unbind(user_, "pc-2"); }},
        {"plain nickname change", false,
         [&] { raw("UPDATE users SET nickname = 'nick' WHERE id = " + uid); }},
        {"plain device insert", false,
         [&] {
             raw("INSERT INTO devices (id, user_id, device_name, device_type, is_online, created_at) VALUES "
                 "('pc-3', " +
                 uid + ", 'Den', 'pc', FALSE, '2026-01-01T00:00:00.000000Z')");
         }},
        {"plain soft delete", false,
         [&] { raw("UPDATE users SET deleted_at = '2026-01-02T00:00:00.000000Z' WHERE id = " + uid); }},
        {"plain restore", false, [&] { raw("UPDATE users SET deleted_at = NULL WHERE id = " + uid); }},
        {"account deleted", false, [&] { other->accounts().DeleteCompletely(user_); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(keep()) << c.name;
        const std::uint64_t heard = db_->kept().notifications();
        c.write();
        const std::string list_now = text(other->devices().List(user_));
        const std::string account_now = account_text(other->accounts().FindActiveByID(user_));
        // Never the value from before the write: nothing, or what the database holds.
        auto current = [&] {
            const auto kept_list = devices.KeptList(user_);
            const auto kept_account = accounts.KeptActiveByID(user_);
            return (!kept_list || text(*kept_list) == list_now) &&
                   (!kept_account || account_text(kept_account) == account_now);
        };
        if (c.here) {
            EXPECT_TRUE(current()) << c.name;
        } else if (lite()) {
            (void)accounts.FindActiveByID(moved_to);  // the next look-up, which checks
            EXPECT_TRUE(current()) << c.name;
        } else {
            EXPECT_TRUE(larkhome::testing::eventually(current)) << c.name;
            // The kept values may already be gone for another reason (a late listener drops
            // them all), so the notification is waited for on its own.
            EXPECT_TRUE(larkhome::testing::eventually([&] { return db_->kept().notifications() > heard; }))
                << c.name;
        }
        // Read again, the kept values are what the database holds.
        EXPECT_EQ(account_text(accounts.FindActiveByID(user_)), account_now) << c.name;
        EXPECT_EQ(text(devices.List(user_)), list_now) << c.name;
        if (auto again = devices.KeptList(user_)) {
            EXPECT_EQ(text(*again), list_now) << c.name;
        }
    }
    EXPECT_FALSE(accounts.KeptActiveByID(user_));
    EXPECT_FALSE(accounts.FindActiveByID(user_));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(DbKind::kSQLite, DbKind::kPostgreSQL),
                         [](const auto& info) { return larkhome::test::DbKindName(info.param); });

TEST_P(StoreTest, FirstSearchInAnotherOrderGivesWhatTheDatabaseGives) {
    std::vector<models::Resource> rows;
    rows.reserve(300);
    for (int i = 0; i < 300; ++i) {
        rows.push_back(Row(user_, "deskA", std::to_string(i),
                           (i % 3 ? "Track " : "Song ") + std::to_string(i) + (i % 2 ? ".mp3" : ".flac"),
                           i % 2 ? "audio" : "file", 1000 + (i * 37) % 301));
    }
    Replace(catalogue(), user_, "deskA", rows);  // makes the copy in the default order
    auto plain = Open(1);                        // the database answers every page
    plain->catalogue().UseMemorySearch(false);
    struct Case {
        const char* name;
        std::string keyword, type, order_by;
        std::int64_t page, page_size;
    } cases[] = {
        {"by name", "song", "", "LOWER(name), id", 1, 20},
        {"by size, second page", "song", "", "size DESC, id", 2, 20},
        {"by size, with a type", "track", "audio", "size DESC, id", 1, 50},
        {"past the end", "song", "", "LOWER(name), id", 9, 20},
        {"no match", "nothing", "", "size DESC, id", 1, 20},
    };
    for (const Case& c : cases) {
        // A store that never used the order: its first search in it.
        auto fresh = Open(1);
        database::CatalogueQuery q = Query(c.page, c.page_size);
        q.keyword = c.keyword;
        q.type = c.type;
        q.order_by = "created_at DESC, id";
        ASSERT_TRUE(larkhome::testing::eventually([&] {
            if (fresh->catalogue().SearchCopyKept(user_, q.order_by)) return true;
            (void)fresh->catalogue().List(user_, q);
            return false;
        })) << c.name;
        q.order_by = c.order_by;
        const std::uint64_t answered = fresh->catalogue().other_order_answers();
        const auto got = fresh->catalogue().List(user_, q);
        const auto want = plain->catalogue().List(user_, q);
        EXPECT_EQ(fresh->catalogue().other_order_answers(), answered + 1) << c.name;
        EXPECT_EQ(got.total, want.total) << c.name;
        std::vector<std::string> got_ids, want_ids;
        for (const auto& r : got.items) got_ids.push_back(r.ID);
        for (const auto& r : want.items) want_ids.push_back(r.ID);
        EXPECT_EQ(got_ids, want_ids) << c.name;
    }
}

// A desktop's second sync on both databases, for a short list (planned with
// its statistics on PostgreSQL) and one long enough for the hash joins: the
// two tables end alike, row by row and value by value, for rows kept as they
// were, changed, gone, new, taken over from another desktop of the account
// or from another account, stored with a NULL by an older writer, and with
// texts COPY escapes.
TEST(StoreOnBothDatabases, AResyncLeavesTheSameTable) {
    using larkhome::test::TestDatabase;
    struct Case {
        const char* name;
        std::size_t filler;  // unchanged rows beside the cases
    } cases[] = {{"short list", 0}, {"long list", 1500}};
    for (const Case& c : cases) {
        // Each row as text: its values, whose account (by name) and desktop,
        // and whether each time is the second sync's.
        std::map<std::string, std::vector<std::string>> table[2];
        for (DbKind kind : {DbKind::kSQLite, DbKind::kPostgreSQL}) {
            TestDatabase tdb(kind);
            LARKHOME_REQUIRE_DB(tdb);
            database::DBConfig config;
            config.pool_size = 2;
            if (kind == DbKind::kSQLite) {
                config.use_sqlite = true;
                config.sqlite_path = tdb.sqlite_path();
            } else {
                config.pg_dsn = tdb.pg_dsn();
            }
            auto db = database::InitDB(config);
            std::uint64_t owner = 0, other = 0;
            for (auto [name, id] :
                 {std::pair<const char*, std::uint64_t*>{"owner", &owner}, {"other", &other}}) {
                models::User u;
                u.Username = name;
                u.PasswordHash = "h";
                db->accounts().Create(u);
                *id = u.ID;
            }
            const auto row = [](std::uint64_t user, const std::string& device, const std::string& id,
                                const std::string& name, std::int64_t size = 1) {
                models::Resource r;
                r.ID = id;  // the same ids on both databases, whatever the accounts' numbers
                r.UserID = user;
                r.DeviceID = device;
                r.Name = name;
                r.Folder = "Music";
                r.Type = "audio";
                r.Path = "/home/me/Music/" + name;
                r.Size = size;
                r.MimeType = "audio/mpeg";
                r.Duration = 7;
                r.Thumbnail = "t";
                return r;
            };
            std::vector<models::Resource> first = {
                row(owner, "deskA", "same", "same"), row(owner, "deskA", "changed", "before", 5),
                row(owner, "deskA", "gone", "gone"), row(owner, "deskA", "was-null", "n"),
                row(owner, "deskA", "escaped", "plain")};
            for (std::size_t i = 0; i < c.filler; ++i)
                first.push_back(row(owner, "deskA", "f" + std::to_string(i), "filler " + std::to_string(i)));
            auto& store = db->catalogue();
            std::vector<models::Resource> list = first;
            store.Replace(owner, "deskA", list);
            list = {row(owner, "deskB", "from-b", "on B"), row(owner, "deskB", "stays-b", "stays")};
            store.Replace(owner, "deskB", list);
            list = {row(other, "deskC", "from-other", "theirs")};
            store.Replace(other, "deskC", list);
            {
                auto sql = tdb.Open();
                *sql << "UPDATE resources SET thumbnail = NULL, mime_type = NULL WHERE id = 'was-null'";
            }
            std::vector<models::Resource> second = {
                row(owner, "deskA", "same", "same"),
                row(owner, "deskA", "changed", "after", 6),
                row(owner, "deskA", "was-null", "n"),
                row(owner, "deskA", "escaped", "tab\there, line\nbreak, back\\slash \xC3\xA9\xE2\x82\xAC"),
                row(owner, "deskA", "new", "new"),
                row(owner, "deskA", "from-b", "to A"),
                row(owner, "deskA", "from-other", "taken", 9)};
            second.back().Folder = "";
            for (std::size_t i = 0; i < c.filler; ++i) second.push_back(first[5 + i]);
            store.Replace(owner, "deskA", second);

            auto sql = tdb.Open();
            // The second sync's time, as the database holds it, from a row only it wrote.
            const std::string same_time = "(SELECT updated_at FROM resources WHERE id = 'new')";
            const std::string select = fmt::format(
                "SELECT id, user_id, device_id, name, folder, type, path, size, mime_type, "
                "duration, thumbnail, CASE WHEN created_at = {0} THEN 1 ELSE 0 END, "
                "CASE WHEN updated_at = {0} THEN 1 ELSE 0 END FROM resources",
                same_time);
            soci::rowset<soci::row> rows = (sql->prepare << select);
            auto& out = table[kind == DbKind::kSQLite ? 0 : 1];
            for (const soci::row& r : rows) {
                std::vector<std::string> values;
                const auto text = [&](std::size_t i) {
                    return r.get_indicator(i) == soci::i_null ? std::string("NULL") : r.get<std::string>(i);
                };
                const auto number = [&](std::size_t i) -> std::string {
                    if (r.get_indicator(i) == soci::i_null) return "NULL";
                    // Each database hands an integer in a type of its own.
                    switch (r.get_properties(i).get_data_type()) {
                        case soci::dt_integer: return std::to_string(r.get<int>(i));
                        case soci::dt_long_long: return std::to_string(r.get<long long>(i));
                        case soci::dt_unsigned_long_long: return std::to_string(r.get<unsigned long long>(i));
                        case soci::dt_double: return std::to_string(static_cast<long long>(r.get<double>(i)));
                        default: return r.get<std::string>(i);
                    }
                };
                const std::string account = number(1);
                values.push_back(account == std::to_string(owner)   ? "owner"
                                 : account == std::to_string(other) ? "other"
                                                                    : account);
                for (std::size_t i : {2, 3, 4, 5, 6}) values.push_back(text(i));
                values.push_back(number(7));
                values.push_back(text(8));
                values.push_back(number(9));
                values.push_back(text(10));
                values.push_back(number(11));
                values.push_back(number(12));
                out[r.get<std::string>(0)] = values;
            }
        }
        if (HasFatalFailure() || IsSkipped()) return;
        EXPECT_EQ(table[0], table[1]) << c.name;
        // What both should hold, beyond being alike.
        const auto& pg = table[1];
        EXPECT_EQ(pg.size(), 8 + c.filler) << c.name;
        EXPECT_EQ(pg.count("gone"), 0u) << c.name;
        ASSERT_EQ(pg.count("from-other"), 1u) << c.name;
        EXPECT_EQ(pg.at("from-other")[0], "owner") << c.name;
        EXPECT_EQ(pg.at("from-other")[10], "0") << c.name << ": keeps its creation time";
        EXPECT_EQ(pg.at("from-other")[11], "1") << c.name;
        EXPECT_EQ(pg.at("from-b")[10], "0") << c.name;
        EXPECT_EQ(pg.at("same")[10], "1") << c.name;
        EXPECT_EQ(pg.at("was-null")[7], "audio/mpeg") << c.name;
        EXPECT_EQ(pg.at("stays-b")[1], "deskB") << c.name;
        EXPECT_EQ(pg.at("stays-b")[10], "0") << c.name;
    }
}
