// The SQLite layer under the repositories, from the bottom up: connections and rows, the write
// queue and its transactions, readers beside a writer, locks held by other processes, change
// notification, value observation and migrations. One file, longer than most, because each part
// is tested through the one below it on the same small database fixture: read top to bottom it is
// the layer's story, and split it would repeat the fixture in each piece.
#include "kestu/Storage/SQLite/DatabasePool.h"
#include "kestu/Storage/SQLite/Migrator.h"
#include "kestu/Storage/SQLite/ValueObservation.h"
#include "kestu/Storage/StorageTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace kestu::sqlite;
using kestu::test::TemporaryDirectory;
using kestu::test::Waiter;
using namespace std::chrono_literals;

namespace {

class SQLiteLayerTest : public ::testing::Test {
protected:
    // Each test gets a fresh file. Tables a and b serve row and change-tracking tests, and counter
    // holds one row starting at 0 for read-modify-write tests.
    void SetUp() override
    {
        pool = DatabasePool::open((directory / "test.sqlite").string());
        pool->write([](Connection& db) {
            db.executeScript("CREATE TABLE a (id INTEGER PRIMARY KEY, value TEXT);"
                             "CREATE TABLE b (id INTEGER PRIMARY KEY, value TEXT);"
                             "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);");
        });
    }

    std::int64_t count(const std::string& table)
    {
        return pool->read([&](Connection& db) {
            std::int64_t n = 0;
            db.forEachRow("SELECT COUNT(*) AS n FROM " + table, {}, [&](const Row& row) { n = row.integer("n"); });
            return n;
        });
    }

    TemporaryDirectory directory;
    std::shared_ptr<DatabasePool> pool;
};

// MARK: Connection, arguments and rows

TEST_F(SQLiteLayerTest, BindsArgumentsAndReadsColumnsByName)
{
    pool->write([](Connection& db) {
        db.executeScript("CREATE TABLE t (s TEXT, r DOUBLE, i INTEGER, b BLOB, n TEXT)");
        // The text is bound as an argument, not spliced into the SQL, so its quotes and DROP TABLE
        // come back as plain text.
        const std::string quote = "it's \"quoted\"; DROP TABLE t; --";
        std::optional<std::string> absent;
        db.execute("INSERT INTO t (s, r, i, b, n) VALUES (?, ?, ?, ?, ?)",
                   {quote, 1.25, std::int64_t{1} << 40, Argument::blob(std::string_view("\0x", 2)), absent});
    });
    pool->read([](Connection& db) {
        int rows = 0;
        db.forEachRow("SELECT * FROM t", {}, [&](const Row& row) {
            ++rows;
            EXPECT_EQ(row.text("s"), "it's \"quoted\"; DROP TABLE t; --");
            EXPECT_EQ(row.real("r"), 1.25);
            EXPECT_EQ(row.integer("i"), std::int64_t{1} << 40);
            EXPECT_EQ(row.optionalBlob("b"), std::string("\0x", 2));
            EXPECT_TRUE(row.isNull("n"));
            EXPECT_EQ(row.optionalText("n"), std::nullopt);
            // Reading NULL as required text, text as a real, or a column that does not exist each
            // throw RowDecodingError instead of converting.
            EXPECT_THROW(row.text("n"), RowDecodingError);
            EXPECT_THROW(row.real("s"), RowDecodingError);
            EXPECT_THROW(row.text("missing"), RowDecodingError);
        });
        EXPECT_EQ(rows, 1);
    });
}

TEST_F(SQLiteLayerTest, WrongArgumentCountAndBadSQLFailWithSQLiteErrors)
{
    // The SQL has one placeholder and no argument is given, and that mismatch surfaces as a
    // DatabaseError.
    EXPECT_THROW(pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES (?)", {}); }),
                 DatabaseError);
    try {
        pool->read([](Connection& db) { db.execute("SELECT x FROM nowhere"); });
        FAIL() << "expected a failure";
    } catch (const DatabaseError& error) {
        // Both the message and the result code come straight from SQLite.
        EXPECT_EQ(std::string(error.what()), "no such table: nowhere");
        EXPECT_EQ(error.resultCode(), SQLITE_ERROR);
    }
}

// MARK: Writes

TEST_F(SQLiteLayerTest, FailingWriteRollsBackEverything)
{
    // Both inserts share the write's transaction, so the throw undoes both tables.
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO a (value) VALUES (?)", {"one"});
        db.execute("INSERT INTO b (value) VALUES (?)", {"two"});
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(count("a"), 0);
    EXPECT_EQ(count("b"), 0);

    // A constraint failure in the middle is rolled back as a whole too.
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO a (id, value) VALUES (?, ?)", {1, "one"});
        // The second insert repeats primary key 1. The constraint error rolls back the first
        // insert as well.
        db.execute("INSERT INTO a (id, value) VALUES (?, ?)", {1, "again"});
    }),
                 DatabaseError);
    EXPECT_EQ(count("a"), 0);
}

TEST_F(SQLiteLayerTest, ConcurrentWritesAreSerialisedAndAtomic)
{
    // 8 threads × 50 writes = 400 increments. The counter ends at 400 only if no two
    // read-modify-writes overlapped.
    constexpr int threads = 8;
    constexpr int writesPerThread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < writesPerThread; ++i) {
                pool->write([&](Connection& db) {
                    // A read-modify-write: lost updates would show if two writes interleaved.
                    std::int64_t n = 0;
                    db.forEachRow("SELECT n FROM counter", {}, [&](const Row& row) { n = row.integer("n"); });
                    db.execute("UPDATE counter SET n = ?", {n + 1});
                    db.execute("INSERT INTO a (value) VALUES (?)", {std::to_string(t) + ":" + std::to_string(i)});
                });
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(count("a"), threads * writesPerThread);
    const auto n = pool->read([](Connection& db) {
        std::int64_t value = 0;
        db.forEachRow("SELECT n FROM counter", {}, [&](const Row& row) { value = row.integer("n"); });
        return value;
    });
    EXPECT_EQ(n, threads * writesPerThread);

    // Each thread's writes landed in the order it made them.
    pool->read([](Connection& db) {
        // next[t] is the index that thread t's next row must carry. In id order, each thread's
        // rows must count 0, 1, 2 and so on.
        std::vector<int> next(threads, 0);
        db.forEachRow("SELECT value FROM a ORDER BY id", {}, [&](const Row& row) {
            const std::string value = row.text("value");
            const int t = std::stoi(value.substr(0, value.find(':')));
            EXPECT_EQ(std::stoi(value.substr(value.find(':') + 1)), next[t]++);
        });
    });
}

TEST_F(SQLiteLayerTest, WritesRunInArrivalOrder)
{
    // Hold the writer, queue writes one after another, then release it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // The holder keeps the writer busy until it is released, so the writes started below can only
    // queue.
    std::thread holder([&] {
        pool->write([&](Connection&) {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    std::vector<std::thread> writers;
    for (int i = 0; i < 5; ++i) {
        writers.emplace_back([&, i] {
            // Ids 1 to 5 follow the order the writes were queued. If the queue ran them in another
            // order, the rowid order read back would differ.
            pool->write([i](Connection& db) { db.execute("INSERT INTO a (id, value) VALUES (?, ?)", {i + 1, i}); });
        });
        // The next write is made only once this one waits in the queue.
        for (int spin = 0; pool->queuedWriteCount() < static_cast<size_t>(i + 1) && spin < 20000; ++spin) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(pool->queuedWriteCount(), static_cast<size_t>(i + 1));
    }
    release.set_value();
    holder.join();
    for (auto& writer : writers) writer.join();
    pool->read([](Connection& db) {
        std::vector<std::int64_t> ids;
        db.forEachRow("SELECT id FROM a ORDER BY rowid", {}, [&](const Row& row) { ids.push_back(row.integer("id")); });
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    });
}

TEST_F(SQLiteLayerTest, WriteInsideWriteIsRefused)
{
    // A write started from inside a write's body throws std::logic_error instead of running.
    EXPECT_THROW(pool->write([&](Connection&) { pool->write([](Connection&) {}); }), std::logic_error);
}

// MARK: Reads

TEST_F(SQLiteLayerTest, ReadsDoNotWaitForAWriteInProgressAndSeeOnlyCommittedState)
{
    std::promise<void> inserted;
    std::promise<void> release;
    std::thread writer([&] {
        pool->write([&](Connection& db) {
            db.execute("INSERT INTO a (value) VALUES (?)", {"uncommitted"});
            inserted.set_value();
            release.get_future().wait();
        });
    });
    // Waiting for the insert ensures the write transaction is open before the count runs.
    inserted.get_future().wait();
    // The writer holds its transaction open: reads still run, without its row.
    EXPECT_EQ(count("a"), 0);
    release.set_value();
    writer.join();
    EXPECT_EQ(count("a"), 1);
}

TEST_F(SQLiteLayerTest, AReadSeesOneSnapshotWhileWritesCommit)
{
    // The read keeps one snapshot for its whole body. The second count still sees 0 after another
    // thread has committed a row.
    pool->read([&](Connection& db) {
        std::int64_t before = -1, after = -1;
        db.forEachRow("SELECT COUNT(*) AS n FROM a", {}, [&](const Row& row) { before = row.integer("n"); });
        // The write runs on another thread and is joined before the second count. It commits
        // without waiting for this open read to end.
        std::thread([&] { pool->write([](Connection& w) { w.execute("INSERT INTO a (value) VALUES ('x')"); }); })
            .join();
        db.forEachRow("SELECT COUNT(*) AS n FROM a", {}, [&](const Row& row) { after = row.integer("n"); });
        EXPECT_EQ(before, 0);
        EXPECT_EQ(after, 0);
    });
    EXPECT_EQ(count("a"), 1);
}

TEST_F(SQLiteLayerTest, ManyConcurrentReadersShareTheConnections)
{
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('x')"); });
    std::vector<std::thread> readers;
    std::atomic<int> seen{0};
    // 16 readers × 50 counts of a one-row table. The total is 800 only if every read saw the
    // committed row.
    for (int t = 0; t < 16; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) seen += static_cast<int>(count("a"));
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(seen.load(), 16 * 50);
}

// MARK: Locks held by another process

TEST_F(SQLiteLayerTest, WriteWaitsForALockHeldElsewhere)
{
    sqlite3* other = nullptr;
    // A second connection outside the pool takes the write lock with BEGIN IMMEDIATE and keeps it
    // until its COMMIT.
    ASSERT_EQ(sqlite3_open((directory / "test.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO b (value) VALUES ('other');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto write = std::async(std::launch::async, [&] {
        pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('mine')"); });
    });
    // Not finishing within 200 ms shows that the write is waiting on the lock rather than failing
    // at once.
    EXPECT_EQ(write.wait_for(200ms), std::future_status::timeout) << "the write should wait for the lock";
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    write.get();
    sqlite3_close(other);
    EXPECT_EQ(count("a"), 1);
    EXPECT_EQ(count("b"), 1);
}

TEST_F(SQLiteLayerTest, WriteFailsWhenTheLockIsHeldPastTheBusyTimeout)
{
    auto impatient = DatabasePool::open((directory / "test.sqlite").string(), {2, 50});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((directory / "test.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        impatient->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('mine')"); });
        ADD_FAILURE() << "expected the write to fail";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), SQLITE_BUSY);
        EXPECT_EQ(std::string(error.what()), "database is locked");
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Once the other connection rolls back, the same pool writes normally. The failed write left
    // no row behind.
    impatient->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('later')"); });
    EXPECT_EQ(count("a"), 1);
}

// MARK: Opening

TEST(SQLitePoolOpening, FileThatIsNotADatabaseFails)
{
    TemporaryDirectory directory;
    {
        std::ofstream file(directory / "junk.sqlite");
        file << std::string(4096, 'x');
    }
    try {
        // The pool fails when it opens the 4096 bytes of text, not at a later query.
        DatabasePool::open((directory / "junk.sqlite").string());
        FAIL() << "expected a failure";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), "file is not a database");
    }
}

TEST(SQLitePoolOpening, UsesWriteAheadLog)
{
    TemporaryDirectory directory;
    auto pool = DatabasePool::open((directory / "wal.sqlite").string());
    const std::string mode = pool->read([](Connection& db) {
        std::string value;
        db.forEachRow("PRAGMA journal_mode", {}, [&](const Row& row) { value = row.text("journal_mode"); });
        return value;
    });
    EXPECT_EQ(mode, "wal");
}

TEST(SQLitePoolOpening, SwitchingToWriteAheadLogWaitsOutAnotherProcessesLock)
{
    // Another process opening the same new library writes it while this one switches the
    // journal: SQLite answers that switch with SQLITE_BUSY at once, without its busy handler.
    TemporaryDirectory directory;
    const std::string path = (directory / "new.sqlite").string();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);

    // Held past the busy time-out: the switch fails as a lock held elsewhere.
    try {
        DatabasePool::open(path, {2, 100});
        ADD_FAILURE() << "opened while the lock was held";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), SQLITE_BUSY);
        EXPECT_EQ(std::string(error.what()), "database is locked");
    }

    // Released within it: the switch waits, then succeeds.
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        return sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    // The open blocks while the journal switch waits, and the COMMIT 300 ms later lets it through.
    auto pool = DatabasePool::open(path, {2, 60'000});
    EXPECT_EQ(release.get(), SQLITE_OK);
    sqlite3_close(other);
    const std::string mode = pool->read([](Connection& db) {
        std::string value;
        db.forEachRow("PRAGMA journal_mode", {}, [&](const Row& row) { value = row.text("journal_mode"); });
        return value;
    });
    EXPECT_EQ(mode, "wal");
}

// MARK: Change tracking

class ChangeCounter {
public:
    // Notifications may come from another thread, so count is changed and read under the waiter's
    // lock.
    void increment() { waiter.update([&] { ++count; }); }
    int value() { return waiter.withLock([&] { return count; }); }

    Waiter waiter;
    int count = 0;
};

TEST_F(SQLiteLayerTest, NotifiesAfterCommitsThatChangedTheObservedTables)
{
    ChangeCounter changes;
    // The registration stays alive for the whole test, and resetting it unregisters the callback.
    auto registration = pool->observeChanges({"a"}, [&] { changes.increment(); });

    struct Case {
        const char* name;
        const char* sql;
        int notifications;
    };
    const Case cases[] = {
        {"insert", "INSERT INTO a (id, value) VALUES (1, 'x'), (2, 'y'), (3, 'z')", 1},
        {"update", "UPDATE a SET value = 'w' WHERE id = 1", 1},
        {"update to the same values", "UPDATE a SET value = value", 1},
        {"update of no row", "UPDATE a SET value = 'v' WHERE id = 99", 0},
        {"other table only", "INSERT INTO b (value) VALUES ('b')", 0},
        {"delete with where", "DELETE FROM a WHERE id = 1", 1},
        {"delete without where", "DELETE FROM a", 1},
        {"delete from an empty table", "DELETE FROM a", 0},
        {"insert or replace", "INSERT OR REPLACE INTO a (id, value) VALUES (5, 'r')", 1},
    };
    for (const auto& c : cases) {
        const int before = changes.value();
        // Each case reads the counter right after write returns. The notification for that commit
        // has therefore already run by then.
        pool->write([&](Connection& db) { db.execute(c.sql); });
        EXPECT_EQ(changes.value() - before, c.notifications) << c.name;
    }
    // Only row 5, from INSERT OR REPLACE, is left.
    EXPECT_EQ(count("a"), 1);
}

TEST_F(SQLiteLayerTest, NoNotificationForRolledBackWritesOrAfterUnregistering)
{
    ChangeCounter changes;
    auto registration = pool->observeChanges({"a", "b"}, [&] { changes.increment(); });
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO a (value) VALUES ('x')");
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_EQ(changes.value(), 0);

    // One transaction touching both tables is one notification.
    pool->write([](Connection& db) {
        db.execute("INSERT INTO a (value) VALUES ('x')");
        db.execute("INSERT INTO b (value) VALUES ('y')");
    });
    EXPECT_EQ(changes.value(), 1);

    // Resetting the registration ends notifications. The delete after it leaves the counter at 1.
    registration.reset();
    pool->write([](Connection& db) { db.execute("DELETE FROM a"); });
    EXPECT_EQ(changes.value(), 1);
}

TEST_F(SQLiteLayerTest, ColumnChangesAreTheRowsWhoseValueChangedInACommittedWrite)
{
    std::mutex mutex;
    std::vector<std::vector<std::int64_t>> reports;
    // Each report lists the rowids whose value column changed in one committed write. The mutex
    // guards reports against the thread the callback runs on.
    auto registration = pool->observeColumnChanges("a", "value", [&](const std::vector<std::int64_t>& rows) {
        std::lock_guard lock(mutex);
        reports.push_back(rows);
    });
    // Takes and clears everything reported so far, so each case sees only the reports of its own
    // write.
    auto reported = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    };
    using Rows = std::vector<std::vector<std::int64_t>>;

    struct Case {
        const char* name;
        const char* sql;
        Rows expected;  // one report per committed write
    };
    const Case cases[] = {
        {"insert", "INSERT INTO a (id, value) VALUES (1, 'x'), (2, 'y'), (3, 'z')", {{1, 2, 3}}},
        {"the same value again", "UPDATE a SET value = 'x' WHERE id = 1", {}},
        {"every row written, one changed", "UPDATE a SET value = CASE id WHEN 2 THEN 'w' ELSE value END", {{2}}},
        {"the same text as a blob: other bytes' type", "UPDATE a SET value = CAST(value AS BLOB) WHERE id = 3", {{3}}},
        {"null", "UPDATE a SET value = NULL WHERE id = 1", {{1}}},
        {"a row moved to another rowid", "UPDATE a SET id = 7 WHERE id = 2", {{2, 7}}},
        {"another table", "INSERT INTO b (value) VALUES ('b')", {}},
        {"delete without where", "DELETE FROM a", {{1, 3, 7}}},
    };
    for (const auto& c : cases) {
        pool->write([&](Connection& db) { db.execute(c.sql); });
        Rows got = reported();
        // Sorted before comparing, so only the set of rowids in each report is checked.
        for (auto& rows : got) std::sort(rows.begin(), rows.end());
        EXPECT_EQ(got, c.expected) << c.name;
    }

    // A rolled-back write reports nothing, and neither does the next one for it.
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO a (id, value) VALUES (9, 'x')");
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    // Had the rolled-back insert of row 9 been kept, this write would report it. The empty result
    // shows that it was dropped.
    pool->write([](Connection& db) { db.execute("INSERT INTO b (value) VALUES ('c')"); });
    EXPECT_EQ(reported(), Rows{});

    registration.reset();
    pool->write([](Connection& db) { db.execute("INSERT INTO a (id, value) VALUES (10, 'x')"); });
    EXPECT_EQ(reported(), Rows{});
    // Registering a column that does not exist throws at once.
    EXPECT_THROW(pool->observeColumnChanges("a", "missing", [](const std::vector<std::int64_t>&) {}), DatabaseError);
}

TEST(SQLitePool, ANewDatabaseKeepsPointerMapsAndAnOlderOneKeepsItsOwnSetting)
{
    TemporaryDirectory directory;
    auto autoVacuum = [](DatabasePool& pool) {
        return pool.read([](Connection& db) {
            std::int64_t mode = -1;
            db.forEachRow("PRAGMA auto_vacuum", {}, [&](const Row& row) { mode = row.integerAt(0); });
            return mode;
        });
    };
    {
        auto pool = DatabasePool::open((directory / "new.sqlite").string());
        pool->write([](Connection& db) { db.execute("CREATE TABLE t (x)"); });
        EXPECT_EQ(autoVacuum(*pool), 2);  // incremental
    }
    const auto older = directory / "older.sqlite";
    // This database is created with plain sqlite3_open before the pool ever opens it. The pool
    // then leaves its auto_vacuum at 0.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto pool = DatabasePool::open(older.string());
    EXPECT_EQ(autoVacuum(*pool), 0);
}

// MARK: Value observation

struct Deliveries {
    void add(std::int64_t value) { waiter.update([&] { values.push_back(value); }); }
    std::vector<std::int64_t> snapshot() { return waiter.withLock([&] { return values; }); }
    bool waitForValue(std::int64_t value)
    {
        // Looks at the newest value only.
        return waiter.waitFor([&] { return !values.empty() && values.back() == value; });
    }
    bool waitForCount(size_t n)
    {
        return waiter.waitFor([&] { return values.size() >= n; });
    }

    Waiter waiter;
    std::vector<std::int64_t> values;
    std::exception_ptr failure;
};

std::function<std::int64_t(Connection&)> countOf(const std::string& table)
{
    // The closure copies the table name, so it stays valid after the caller's string is gone.
    return [table](Connection& db) {
        std::int64_t n = 0;
        db.forEachRow("SELECT COUNT(*) AS n FROM " + table, {}, [&](const Row& row) { n = row.integer("n"); });
        return n;
    };
}

TEST_F(SQLiteLayerTest, ObservationDeliversTheFirstValueThenOneValuePerRelevantCommit)
{
    Deliveries deliveries;
    auto subscription = observeValue<std::int64_t>(
        pool, {"a"}, countOf("a"), [&](const std::int64_t& n) { deliveries.add(n); },
        [&](std::exception_ptr) { ADD_FAILURE() << "unexpected failure"; });
    // The first value, 0, arrives without any write, from the initial fetch.
    ASSERT_TRUE(deliveries.waitForValue(0));

    pool->write([](Connection& db) { db.execute("INSERT INTO b (value) VALUES ('other')"); });
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('x')"); });
    ASSERT_TRUE(deliveries.waitForValue(1));
    // Rewriting every row to itself counts as a relevant commit, so a third value (still 1)
    // arrives.
    pool->write([](Connection& db) { db.execute("UPDATE a SET value = value"); });
    ASSERT_TRUE(deliveries.waitForCount(3));
    subscription.cancel();
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('y')"); });
    // The write to table b delivered nothing; nothing arrives after cancel.
    EXPECT_EQ(deliveries.snapshot(), (std::vector<std::int64_t>{0, 1, 1}));
}

TEST_F(SQLiteLayerTest, ObservationDeliversInCommitOrderAndEndsWithTheNewestState)
{
    // The consumer is held in its first callback while a burst of writes commits, so that
    // the burst lands while it is busy whatever the speed of the disk.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    Deliveries deliveries;
    auto subscription = observeValue<std::int64_t>(
        pool, {"a"}, countOf("a"),
        [&](const std::int64_t& n) {
            deliveries.add(n);
            // exchange makes only the first callback block. Later deliveries run straight through.
            if (first.exchange(false)) {
                holding.set_value();
                released.wait();
            }
        },
        nullptr);
    holding.get_future().wait();

    constexpr int writes = 200;
    // 4 writers × 50 inserts = 200 rows for each call.
    auto writeConcurrently = [&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&] {
                for (int i = 0; i < writes / 4; ++i) {
                    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('x')"); });
                }
            });
        }
        for (auto& writer : writers) writer.join();
    };
    writeConcurrently();
    release.set_value();
    // A busy consumer is next handed the newest state, not a queue of stale ones.
    ASSERT_TRUE(deliveries.waitForValue(writes));
    // Exactly two values arrive: the initial 0 and the final 200. None of the intermediate counts
    // is delivered.
    EXPECT_EQ(deliveries.snapshot(), (std::vector<std::int64_t>{0, writes}));

    // A free consumer sees the commits of concurrent writers in commit order.
    writeConcurrently();
    ASSERT_TRUE(deliveries.waitForValue(2 * writes));
    const auto values = deliveries.snapshot();
    // Values never decrease, because each delivery reflects the same or a later commit than the
    // one before it.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST_F(SQLiteLayerTest, ObservationCanEndItselfFromInsideItsCallback)
{
    Deliveries deliveries;
    Subscription subscription;
    std::mutex subscriptionMutex;
    {
        // The subscription is assigned while the mutex is held. The callback takes the same mutex
        // before cancelling, so it cannot cancel before the subscription is set.
        std::lock_guard lock(subscriptionMutex);
        subscription = observeValue<std::int64_t>(
            pool, {"a"}, countOf("a"),
            [&](const std::int64_t& n) {
                deliveries.add(n);
                if (n == 1) {
                    std::lock_guard lock(subscriptionMutex);
                    // Cancelling happens on the callback's own delivery. The test going on to the
                    // later observation shows that this does not hang.
                    subscription.cancel();
                }
            },
            nullptr);
    }
    ASSERT_TRUE(deliveries.waitForValue(0));
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('x')"); });
    ASSERT_TRUE(deliveries.waitForValue(1));
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('y')"); });
    // A later observation of the same table sees the write: the ended one no longer delivers.
    Deliveries later;
    auto other = observeValue<std::int64_t>(pool, {"a"}, countOf("a"), [&](const std::int64_t& n) { later.add(n); },
                                            nullptr);
    ASSERT_TRUE(later.waitForValue(2));
    EXPECT_EQ(deliveries.snapshot(), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(SQLiteLayerTest, CancelWaitsForARunningCallbackAndStopsDeliveries)
{
    std::promise<void> inCallback;
    std::promise<void> finishCallback;
    std::atomic<bool> callbackDone{false};
    std::atomic<int> calls{0};
    auto subscription = observeValue<std::int64_t>(
        pool, {"a"}, countOf("a"),
        [&](const std::int64_t&) {
            // Only the first call, the initial fetch, blocks until it is released.
            if (calls++ == 0) {
                inCallback.set_value();
                finishCallback.get_future().wait();
                callbackDone = true;
            }
        },
        nullptr);
    inCallback.get_future().wait();
    // The finisher releases the callback 50 ms later, while cancel is already waiting.
    std::thread finisher([&] {
        std::this_thread::sleep_for(50ms);
        finishCallback.set_value();
    });
    subscription.cancel();
    // cancel returned only after the running callback had finished.
    EXPECT_TRUE(callbackDone.load());
    finisher.join();
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('x')"); });
    // The insert after cancel causes no second call.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SQLiteLayerTest, FailingFetchEndsTheObservationWithItsError)
{
    Deliveries deliveries;
    std::atomic<int> fetches{0};
    auto subscription = observeValue<std::int64_t>(
        pool, {"a"},
        [&](Connection& db) -> std::int64_t {
            // The second fetch, run for the first insert, hits a missing table and throws.
            if (fetches++ == 1) db.execute("SELECT * FROM missing_table");
            return countOf("a")(db);
        },
        [&](const std::int64_t& n) { deliveries.add(n); },
        [&](std::exception_ptr failure) { deliveries.waiter.update([&] { deliveries.failure = failure; }); });
    ASSERT_TRUE(deliveries.waitForValue(0));
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('x')"); });
    ASSERT_TRUE(deliveries.waiter.waitFor([&] { return deliveries.failure != nullptr; }));
    // After the failure, this write causes no further fetch, so fetches stays at 2.
    pool->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('y')"); });
    EXPECT_THROW(std::rethrow_exception(deliveries.failure), DatabaseError);
    EXPECT_EQ(deliveries.snapshot(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(fetches.load(), 2);
}

TEST_F(SQLiteLayerTest, ObservationKeepsTheDatabaseOpenAfterItsOwnerLetsGo)
{
    Deliveries deliveries;
    std::weak_ptr<DatabasePool> weakPool = pool;
    auto subscription = observeValue<std::int64_t>(pool, {"a"}, countOf("a"),
                                                   [&](const std::int64_t& n) { deliveries.add(n); }, nullptr);
    ASSERT_TRUE(deliveries.waitForValue(0));
    auto writer = pool;
    // Once the fixture's pointer and writer are both dropped, the subscription is the last owner.
    // Cancelling it releases the pool.
    pool.reset();
    writer->write([](Connection& db) { db.execute("INSERT INTO a (value) VALUES ('x')"); });
    ASSERT_TRUE(deliveries.waitForValue(1));
    writer.reset();
    EXPECT_FALSE(weakPool.expired());
    subscription.cancel();
    EXPECT_TRUE(weakPool.expired());
}

// MARK: Migrations

TEST(SQLiteMigrator, AppliesEachMigrationOnceInOrderAndStopsAtAFailure)
{
    TemporaryDirectory directory;
    const auto path = (directory / "m.sqlite").string();
    std::vector<std::string> ran;
    // The migrator is built afresh each time with the same four migrations in the same order. Only
    // whether "three" fails changes.
    auto makeMigrator = [&](bool thirdFails) {
        Migrator migrator;
        migrator.registerMigration("one", [&](Connection& db) {
            ran.push_back("one");
            createTable(db, "t", {{"id", "TEXT", true, false, {}}, {"name", "TEXT", false, true, {}}});
        });
        migrator.registerMigration("two", [&](Connection& db) {
            ran.push_back("two");
            addColumn(db, "t", {"kind", "TEXT", false, true, "it's"});
        });
        migrator.registerMigration("three", [&, thirdFails](Connection& db) {
            ran.push_back("three");
            createTable(db, "u", {{"id", "TEXT", true, false, {}}});
            // "three" creates u and then throws, so its rollback has to remove u as well.
            if (thirdFails) db.execute("INSERT INTO nowhere VALUES (1)");
        });
        migrator.registerMigration("four", [&](Connection&) { ran.push_back("four"); });
        return migrator;
    };
    auto pool = DatabasePool::open(path);
    // The second argument names the last migration to apply, so this stops after "one".
    makeMigrator(false).migrate(*pool, "one");
    EXPECT_EQ(Migrator::appliedIdentifiers(*pool), (std::vector<std::string>{"one"}));

    // "two" is applied and stays applied, while the failing "three" is undone, so each migration
    // commits separately.
    EXPECT_THROW(makeMigrator(true).migrate(*pool), DatabaseError);
    EXPECT_EQ(Migrator::appliedIdentifiers(*pool), (std::vector<std::string>{"one", "two"}));
    const bool uExists = pool->read([](Connection& db) {
        bool exists = false;
        db.forEachRow("SELECT 1 FROM sqlite_master WHERE name = 'u'", {}, [&](const Row&) { exists = true; });
        return exists;
    });
    EXPECT_FALSE(uExists) << "the failed migration must leave nothing behind";

    makeMigrator(false).migrate(*pool);
    makeMigrator(false).migrate(*pool);
    EXPECT_EQ(Migrator::appliedIdentifiers(*pool), (std::vector<std::string>{"one", "two", "three", "four"}));
    // "three" appears twice: once for the failed attempt and once for the successful run. The
    // second full migrate ran nothing.
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two", "three", "three", "four"}));

    pool->write([](Connection& db) { db.execute("INSERT INTO t (id, name) VALUES ('x', 'y')"); });
    pool->read([](Connection& db) {
        // The default "it's" given to addColumn, apostrophe included, fills kind for a row
        // inserted without it.
        db.forEachRow("SELECT kind FROM t", {}, [](const Row& row) { EXPECT_EQ(row.text("kind"), "it's"); });
    });
}

// The write lock is taken only when a migration is missing: held elsewhere, it blocks that
// migration and nothing else.
TEST(SQLiteMigrator, TakesTheWriteLockOnlyForAMissingMigration)
{
    TemporaryDirectory directory;
    const auto path = (directory / "m.sqlite").string();
    Migrator migrator;
    migrator.registerMigration("one", [](Connection& db) { createTable(db, "t", {{"id", "TEXT", true, false, {}}}); });
    migrator.registerMigration("two", [](Connection& db) { createTable(db, "u", {{"id", "TEXT", true, false, {}}}); });
    auto pool = DatabasePool::open(path, {2, 50});
    migrator.migrate(*pool, "one");

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Everything up to "one" is already applied, so this call needs no write lock and succeeds
    // despite the other connection's lock.
    EXPECT_NO_THROW(migrator.migrate(*pool, "one"));
    try {
        // "two" is missing and needs the write lock, so this fails with SQLITE_BUSY while the
        // other connection holds it.
        migrator.migrate(*pool);
        ADD_FAILURE() << "the missing migration ran without the write lock";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), SQLITE_BUSY);
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    migrator.migrate(*pool);
    EXPECT_EQ(Migrator::appliedIdentifiers(*pool), (std::vector<std::string>{"one", "two"}));
}

TEST(SQLiteMigrator, RefusesDuplicateIdentifiers)
{
    Migrator migrator;
    migrator.registerMigration("one", [](Connection&) {});
    // Registering an identifier that is already registered throws std::logic_error.
    EXPECT_THROW(migrator.registerMigration("one", [](Connection&) {}), std::logic_error);
}

}  // namespace
