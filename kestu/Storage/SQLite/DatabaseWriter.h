#pragma once

#include "kestu/Storage/SQLite/Connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestu::sqlite {

/// A registration for change notifications; dropping it unregisters.
class ChangeRegistration {
public:
    virtual ~ChangeRegistration() = default;
};

/// The way into a database: reads on consistent snapshots, writes serialised one transaction
/// at a time, and notification after each committed write of the tables it changed.
class DatabaseWriter {
public:
    virtual ~DatabaseWriter() = default;

    /// Runs `body` in one read transaction; it sees one consistent state of the database and
    /// never waits for a write in progress. Returns what `body` returns; rethrows its failure.
    template <class F>
    auto read(F&& body) -> std::invoke_result_t<F&, Connection&>
    {
        return perform(&DatabaseWriter::performRead, body);
    }

    /// Runs `body` in one write transaction, after every write that reached the writer before
    /// it. When `body` fails, the transaction is rolled back and the failure rethrown.
    template <class F>
    auto write(F&& body) -> std::invoke_result_t<F&, Connection&>
    {
        return perform(&DatabaseWriter::performWrite, body);
    }

    /// Calls `onCommit` after every committed write transaction that changed a row of one of
    /// `tables` (also a DELETE without WHERE), and after any write that finds that another
    /// connection (another process) has committed since the last one, whatever either changed. It
    /// is called on the writer's thread before the next write starts, so it must return at once;
    /// it must not call into the database.
    virtual std::unique_ptr<ChangeRegistration> observeChanges(std::set<std::string> tables,
                                                               std::function<void()> onCommit) = 0;

    /// Calls `onChanged` after every committed write transaction that inserted or deleted rows of
    /// `table`, or set `column` of its rows to a value of other bytes, with the rowids of those
    /// rows (before and after, for an update that moved a row to another rowid). Writing a column's
    /// old value again does not count: a caller can keep what it derived from the column until the
    /// column really changes. After another connection (another process) committed, which is seen
    /// only as a whole, the next write calls it with no rowids: any row may have changed.
    /// Called like `onCommit` above; fails with DatabaseError when the table has no such column.
    virtual std::unique_ptr<ChangeRegistration> observeColumnChanges(
        const std::string& table, const std::string& column,
        std::function<void(const std::vector<std::int64_t>& rowIDs)> onChanged) = 0;

protected:
    virtual void performRead(const std::function<void(Connection&)>& body) = 0;
    virtual void performWrite(const std::function<void(Connection&)>& body) = 0;

private:
    template <class F>
    auto perform(void (DatabaseWriter::*operation)(const std::function<void(Connection&)>&), F& body)
        -> std::invoke_result_t<F&, Connection&>
    {
        using Result = std::invoke_result_t<F&, Connection&>;
        if constexpr (std::is_void_v<Result>) {
            (this->*operation)([&body](Connection& db) { body(db); });
        } else {
            std::optional<Result> result;
            (this->*operation)([&body, &result](Connection& db) { result.emplace(body(db)); });
            return std::move(*result);
        }
    }
};

}  // namespace kestu::sqlite
