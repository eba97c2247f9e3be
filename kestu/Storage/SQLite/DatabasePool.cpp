#include "kestu/Storage/SQLite/DatabasePool.h"

// The pre-update hook, which tells a column's old and new values, is declared only on request;
// Debian's SQLite is built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

namespace kestu::sqlite {

struct DatabasePool::Job {
    const std::function<void(Connection&)>* body;
    bool finished;
    std::exception_ptr failure;
};

// Observers live apart from the pool so that a registration can outlive it safely.
struct DatabasePool::Observers {
    struct Entry {
        std::set<std::string, std::less<>> tables;
        std::function<void()> onCommit;
    };

    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;

    // Tells the observers of the `changed` tables, or every observer when `everything` changed
    // (another connection committed, and what it changed is not known).
    void notify(const std::set<std::string, std::less<>>& changed, bool everything)
    {
        std::vector<std::shared_ptr<Entry>> matching;
        {
            std::lock_guard lock(mutex);
            for (const auto& entry : entries) {
                const bool touched = everything || std::any_of(changed.begin(), changed.end(), [&](const std::string& t) {
                                         return entry->tables.count(t) > 0;
                                     });
                if (touched) matching.push_back(entry);
            }
        }
        for (const auto& entry : matching) entry->onCommit();
    }
};

// Column watches live apart from the pool, like the observers. Registrations and the writer
// thread's pre-update hook meet under the mutex; what a transaction collects is handed over
// when it commits.
struct DatabasePool::ColumnWatches {
    struct Entry {
        std::string table;
        int column = 0;  // its index in the table's columns
        std::function<void(const std::vector<std::int64_t>&)> onChanged;
        std::vector<std::int64_t> pending;  // of the transaction in progress (writer thread)
        bool foreignCommit = false;         // another connection committed since the last delivery
    };

    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;

    static bool sameBytes(sqlite3_value* a, sqlite3_value* b)
    {
        const int type = sqlite3_value_type(a);
        if (type != sqlite3_value_type(b)) return false;
        switch (type) {
        case SQLITE_NULL: return true;
        case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
        case SQLITE_FLOAT: {
            const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default: {
            const void* x = sqlite3_value_blob(a);
            const int xBytes = sqlite3_value_bytes(a);
            const void* y = sqlite3_value_blob(b);
            const int yBytes = sqlite3_value_bytes(b);
            return xBytes == yBytes && (xBytes == 0 || std::memcmp(x, y, static_cast<std::size_t>(xBytes)) == 0);
        }
        }
    }

    void note(sqlite3* db, int operation, const char* table, std::int64_t oldRowID, std::int64_t newRowID)
    {
        std::lock_guard lock(mutex);
        for (const auto& entry : entries) {
            if (entry->table != table) continue;
            if (operation == SQLITE_INSERT) {
                entry->pending.push_back(newRowID);
            } else if (operation == SQLITE_DELETE) {
                entry->pending.push_back(oldRowID);
            } else {
                sqlite3_value* before = nullptr;
                sqlite3_value* after = nullptr;
                const bool read = sqlite3_preupdate_old(db, entry->column, &before) == SQLITE_OK
                                  && sqlite3_preupdate_new(db, entry->column, &after) == SQLITE_OK;
                if (read && oldRowID == newRowID && sameBytes(before, after)) continue;
                entry->pending.push_back(oldRowID);
                if (newRowID != oldRowID) entry->pending.push_back(newRowID);
            }
        }
    }

    // Another connection committed: what it changed is not known row by row.
    void noteForeignCommit()
    {
        std::lock_guard lock(mutex);
        for (const auto& entry : entries) entry->foreignCommit = true;
    }

    void discard()
    {
        std::lock_guard lock(mutex);
        for (const auto& entry : entries) entry->pending.clear();
    }

    void deliver()
    {
        std::vector<std::pair<std::shared_ptr<Entry>, std::vector<std::int64_t>>> changed;
        {
            std::lock_guard lock(mutex);
            for (const auto& entry : entries) {
                if (std::exchange(entry->foreignCommit, false)) {
                    entry->pending.clear();
                    changed.emplace_back(entry, std::vector<std::int64_t>{});
                } else if (!entry->pending.empty()) {
                    changed.emplace_back(entry, std::exchange(entry->pending, {}));
                }
            }
        }
        for (const auto& [entry, rowIDs] : changed) entry->onChanged(rowIDs);
    }
};

namespace {

class Registration final : public ChangeRegistration {
public:
    Registration(std::function<void()> unregister) : unregister_(std::move(unregister)) {}
    ~Registration() override { unregister_(); }

private:
    std::function<void()> unregister_;
};

// Adds `entry` to a list of observers (`entries` under `mutex`); the registration removes it
// again, also after the pool is gone.
template <class List, class Entry>
std::unique_ptr<ChangeRegistration> registered(const std::shared_ptr<List>& list, std::shared_ptr<Entry> entry)
{
    {
        std::lock_guard lock(list->mutex);
        list->entries.push_back(entry);
    }
    return std::make_unique<Registration>([weakList = std::weak_ptr<List>(list), entry] {
        if (auto observers = weakList.lock()) {
            std::lock_guard lock(observers->mutex);
            auto& entries = observers->entries;
            entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
        }
    });
}

// Runs `body` again while it fails with SQLITE_BUSY, until the busy time-out has passed. SQLite
// answers SQLITE_BUSY at once, without its busy handler, to a change of a new database's settings
// while another connection (a second process opening the same new library) holds a lock on the file.
template <class Body>
auto retriedWhileBusy(int busyTimeoutMilliseconds, Body&& body)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMilliseconds);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        try {
            return body();
        } catch (const DatabaseError& error) {
            if (error.resultCode() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Switches a new database to write-ahead logging.
std::string enableWriteAheadLog(Connection& connection, int busyTimeoutMilliseconds)
{
    return retriedWhileBusy(busyTimeoutMilliseconds, [&] {
        std::string mode;
        connection.forEachRow("PRAGMA journal_mode = WAL", {}, [&](const Row& row) { mode = std::string(row.bytesAt(0)); });
        return mode;
    });
}

}  // namespace

std::shared_ptr<DatabasePool> DatabasePool::open(const std::string& path, Configuration configuration)
{
    return std::make_shared<DatabasePool>(path, configuration);
}

DatabasePool::DatabasePool(const std::string& path, Configuration configuration)
    : path_(path),
      configuration_(configuration),
      observers_(std::make_shared<Observers>()),
      columnWatches_(std::make_shared<ColumnWatches>())
{
    writer_ = std::make_unique<Connection>(path, Connection::Mode::readWrite, configuration.busyTimeoutMilliseconds);

    // A new database keeps pointer maps (incremental auto-vacuum, which frees nothing by itself):
    // with them SQLite finds the next overflow page of a large value without reading the page,
    // so the columns stored after a large blob read at the cost of the small ones. Only a file
    // without pages takes the setting; an older file keeps its own (and is not written to here:
    // another process may hold its write lock).
    retriedWhileBusy(configuration.busyTimeoutMilliseconds, [&] {
        std::int64_t pages = 0;
        writer_->forEachRow("PRAGMA page_count", {}, [&](const Row& row) { pages = row.integerAt(0); });
        if (pages == 0) writer_->execute("PRAGMA auto_vacuum = INCREMENTAL");
    });

    // Readers never wait for the writer, and the writer never waits for readers.
    const std::string mode = enableWriteAheadLog(*writer_, configuration.busyTimeoutMilliseconds);
    if (mode != "wal") {
        throw DatabaseError(SQLITE_ERROR, SQLITE_ERROR, "The database could not be put in write-ahead-log mode");
    }

    // What this process has seen of the file: a commit of another connection from now on, also
    // one before this process's first write, is told to the observers with the next write.
    retriedWhileBusy(configuration.busyTimeoutMilliseconds, [&] { lastDataVersion_ = dataVersion(*writer_); });

    sqlite3_update_hook(writer_->handle(), &DatabasePool::updateHook, this);
    sqlite3_preupdate_hook(writer_->handle(), &DatabasePool::preupdateHook, this);
    sqlite3_set_authorizer(writer_->handle(), &DatabasePool::authorizer, this);

    writerThread_ = std::thread([this] { writerLoop(); });
    writerThreadID_ = writerThread_.get_id();
}

DatabasePool::~DatabasePool()
{
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueCondition_.notify_all();
    if (writerThread_.joinable()) writerThread_.join();
    writer_.reset();
    std::lock_guard lock(readersMutex_);
    idleReaders_.clear();
}

// MARK: Writes

void DatabasePool::performWrite(const std::function<void(Connection&)>& body)
{
    if (std::this_thread::get_id() == writerThreadID_) {
        throw std::logic_error("A database write cannot start inside another write");
    }
    Job job{&body, false, {}};
    std::unique_lock lock(queueMutex_);
    if (stopping_) throw std::logic_error("The database is closed");
    queue_.push_back(&job);
    queueCondition_.notify_one();
    writeFinished_.wait(lock, [&] { return job.finished; });
    if (job.failure) std::rethrow_exception(std::exchange(job.failure, nullptr));
}

size_t DatabasePool::queuedWriteCount() const
{
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

void DatabasePool::writerLoop()
{
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(queueMutex_);
            queueCondition_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = queue_.front();
            queue_.pop_front();
        }
        std::exception_ptr failure;
        try {
            runWriteTransaction(*job->body);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            // The failure is handed over under the lock, so this thread keeps no reference to it
            // once the caller may go on (and the job, on the caller's stack, may be gone).
            std::lock_guard lock(queueMutex_);
            job->failure = std::move(failure);
            job->finished = true;
        }
        writeFinished_.notify_all();
    }
}

void DatabasePool::runWriteTransaction(const std::function<void(Connection&)>& body)
{
    pendingChanges_.clear();
    // IMMEDIATE takes the write lock at once, so a lock held by another process is waited
    // for (busy timeout) before any of the body runs.
    writer_->execute("BEGIN IMMEDIATE TRANSACTION");
    // With the write lock held nobody else commits until this transaction ends: a data version
    // other than the last one seen means another connection committed in between. What it changed
    // is not known, so every observer fetches again, whatever this write does: a list shows what
    // the file holds after any write of this process, also one that changed nothing (a delete of a
    // row another process deleted first).
    bool foreignCommit = false;
    try {
        const std::int64_t version = dataVersion(*writer_);
        foreignCommit = lastDataVersion_ != version;
        if (foreignCommit) columnWatches_->noteForeignCommit();
        lastDataVersion_ = version;
        body(*writer_);
        writer_->execute("COMMIT TRANSACTION");
    } catch (...) {
        rollback(*writer_);
        pendingChanges_.clear();
        columnWatches_->discard();
        if (foreignCommit) {
            columnWatches_->deliver();
            observers_->notify({}, true);
        }
        throw;
    }
    columnWatches_->deliver();
    if (pendingChanges_.empty() && !foreignCommit) return;
    const auto changed = std::exchange(pendingChanges_, {});
    observers_->notify(changed, foreignCommit);
}

std::int64_t DatabasePool::dataVersion(Connection& connection)
{
    std::int64_t version = 0;
    connection.forEachRow("PRAGMA data_version", {}, [&](const Row& row) { version = row.integerAt(0); });
    return version;
}

void DatabasePool::rollback(Connection& connection) noexcept
{
    // SQLite may already have rolled back by itself (after an I/O or full-disk error).
    if (!connection.isInTransaction()) return;
    try {
        connection.execute("ROLLBACK TRANSACTION");
    } catch (...) {
    }
}

void DatabasePool::noteChange(const char* table)
{
    if (pendingChanges_.find(std::string_view(table)) == pendingChanges_.end()) pendingChanges_.emplace(table);
}

void DatabasePool::updateHook(void* context, int, const char*, const char* table, long long)
{
    static_cast<DatabasePool*>(context)->noteChange(table);
}

void DatabasePool::preupdateHook(void* context, sqlite3* db, int operation, const char*, const char* table,
                                 long long oldRowID, long long newRowID)
{
    static_cast<DatabasePool*>(context)->columnWatches_->note(db, operation, table, oldRowID, newRowID);
}

int DatabasePool::authorizer(void*, int action, const char* table, const char*, const char*, const char*)
{
    // The update hook is not called for a DELETE that SQLite runs as a truncation (a DELETE
    // without WHERE). Answering IGNORE for a DELETE keeps the statement as it is but makes
    // SQLite delete row by row, so every deleted row reaches the hook.
    if (action == SQLITE_DELETE && table && std::strncmp(table, "sqlite_", 7) != 0) return SQLITE_IGNORE;
    return SQLITE_OK;
}

// MARK: Reads

std::unique_ptr<Connection> DatabasePool::borrowReader()
{
    std::unique_lock lock(readersMutex_);
    readerReturned_.wait(lock, [&] {
        return !idleReaders_.empty() || openReaderCount_ < std::max(1, configuration_.maximumReaderCount);
    });
    if (!idleReaders_.empty()) {
        auto reader = std::move(idleReaders_.back());
        idleReaders_.pop_back();
        return reader;
    }
    ++openReaderCount_;
    lock.unlock();
    try {
        return std::make_unique<Connection>(path_, Connection::Mode::readOnly, configuration_.busyTimeoutMilliseconds);
    } catch (...) {
        lock.lock();
        --openReaderCount_;
        lock.unlock();
        readerReturned_.notify_one();
        throw;
    }
}

void DatabasePool::returnReader(std::unique_ptr<Connection> reader) noexcept
{
    {
        std::lock_guard lock(readersMutex_);
        idleReaders_.push_back(std::move(reader));
    }
    readerReturned_.notify_one();
}

void DatabasePool::performRead(const std::function<void(Connection&)>& body)
{
    struct Lease {
        DatabasePool& pool;
        std::unique_ptr<Connection> reader;
        ~Lease() { pool.returnReader(std::move(reader)); }
    } lease{*this, borrowReader()};

    Connection& reader = *lease.reader;
    reader.execute("BEGIN DEFERRED TRANSACTION");
    try {
        body(reader);
        reader.execute("COMMIT TRANSACTION");
    } catch (...) {
        rollback(reader);
        throw;
    }
}

// MARK: Observers

std::unique_ptr<ChangeRegistration> DatabasePool::observeChanges(std::set<std::string> tables,
                                                                 std::function<void()> onCommit)
{
    auto entry = std::make_shared<Observers::Entry>();
    entry->tables.insert(tables.begin(), tables.end());
    entry->onCommit = std::move(onCommit);
    return registered(observers_, std::move(entry));
}

std::unique_ptr<ChangeRegistration> DatabasePool::observeColumnChanges(
    const std::string& table, const std::string& column,
    std::function<void(const std::vector<std::int64_t>& rowIDs)> onChanged)
{
    auto entry = std::make_shared<ColumnWatches::Entry>();
    entry->table = table;
    entry->column = -1;
    read([&](Connection& db) {
        int index = 0;
        db.forEachRow("SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& row) {
            if (row.bytesAt(0) == column) entry->column = index;
            ++index;
        });
    });
    if (entry->column < 0) {
        throw DatabaseError(SQLITE_ERROR, SQLITE_ERROR, "The table " + table + " has no column " + column);
    }
    entry->onChanged = std::move(onChanged);
    return registered(columnWatches_, std::move(entry));
}

}  // namespace kestu::sqlite
