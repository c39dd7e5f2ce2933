#pragma once
// A test run once per database (SQLite file, test PostgreSQL): the fresh
// database of the case and the configuration that opens it.
#include "database/db.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace larkhome::test {

class DbBackendTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>(GetParam());
        LARKHOME_REQUIRE_DB(*tdb_);
    }
    [[nodiscard]] server::database::DBConfig Config(std::size_t pool_size = 2) const {
        server::database::DBConfig c;
        c.pool_size = pool_size;
        if (GetParam() == DbKind::kSQLite) {
            c.use_sqlite = true;
            c.sqlite_path = tdb_->sqlite_path();
        } else {
            c.pg_dsn = tdb_->pg_dsn();
        }
        return c;
    }
    [[nodiscard]] bool lite() const { return GetParam() == DbKind::kSQLite; }

    std::unique_ptr<TestDatabase> tdb_;
};

}  // namespace larkhome::test
