#pragma once

#include "kestu/Storage/SQLite/DatabaseWriter.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestu::sqlite {

/// A database in write-ahead-log mode, reached through one writer connection that runs on its
/// own thread and a few reader connections.
///
/// Writes are queued and run one after another, in the order they reach the pool, each in its
/// own transaction on the writer thread; the caller blocks until its write is done. Reads run on
/// the calling thread on a borrowed reader connection, inside a read transaction, so they see one
/// committed state and never wait for the writer. After each committed write the pool tells the
/// observers of the tables that the write changed; when another connection (another process) has
/// committed since the pool opened or last wrote, it tells every observer, with this write.
class DatabasePool final : public DatabaseWriter {
public:
    struct Configuration {
        int maximumReaderCount = 5;
        /// How long a connection waits for a lock held by another process before it fails.
        int busyTimeoutMilliseconds = 5000;
    };

    /// Opens (creating when missing) the database file at `path` and switches it to WAL mode.
    /// Fails with DatabaseError, for example for a file that is not a database.
    static std::shared_ptr<DatabasePool> open(const std::string& path, Configuration configuration);
    static std::shared_ptr<DatabasePool> open(const std::string& path) { return open(path, Configuration{}); }

    DatabasePool(const std::string& path, Configuration configuration);
    ~DatabasePool() override;
    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;

    std::unique_ptr<ChangeRegistration> observeChanges(std::set<std::string> tables,
                                                       std::function<void()> onCommit) override;
    std::unique_ptr<ChangeRegistration> observeColumnChanges(
        const std::string& table, const std::string& column,
        std::function<void(const std::vector<std::int64_t>& rowIDs)> onChanged) override;

    const std::string& path() const noexcept { return path_; }
    /// Writes waiting for the writer thread (not counting the one it runs).
    size_t queuedWriteCount() const;

protected:
    void performRead(const std::function<void(Connection&)>& body) override;
    void performWrite(const std::function<void(Connection&)>& body) override;

private:
    struct Observers;
    struct ColumnWatches;
    struct Job;

    void writerLoop();
    void runWriteTransaction(const std::function<void(Connection&)>& body);
    void noteChange(const char* table);
    static void rollback(Connection& connection) noexcept;
    static std::int64_t dataVersion(Connection& connection);

    std::unique_ptr<Connection> borrowReader();
    void returnReader(std::unique_ptr<Connection> reader) noexcept;

    static void updateHook(void* context, int operation, const char* database, const char* table, long long rowID);
    static void preupdateHook(void* context, sqlite3* db, int operation, const char* database, const char* table,
                              long long oldRowID, long long newRowID);
    static int authorizer(void* context, int action, const char* first, const char* second, const char* database,
                          const char* trigger);

    const std::string path_;
    const Configuration configuration_;

    // The writer connection and the tables changed by the transaction in progress; both are
    // touched only by the writer thread once it runs.
    std::unique_ptr<Connection> writer_;
    std::set<std::string, std::less<>> pendingChanges_;
    // The writer connection's PRAGMA data_version when the pool opened or its last transaction
    // began: it moves only when another connection (another process, plain SQL) commits. Writer
    // thread only, once it runs.
    std::int64_t lastDataVersion_ = 0;

    mutable std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::condition_variable writeFinished_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    std::thread writerThread_;
    std::thread::id writerThreadID_;

    std::mutex readersMutex_;
    std::condition_variable readerReturned_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    int openReaderCount_ = 0;

    std::shared_ptr<Observers> observers_;
    std::shared_ptr<ColumnWatches> columnWatches_;
};

}  // namespace kestu::sqlite
