#pragma once

// A thin layer over the sqlite3 C API: connections, cached prepared statements, bound
// arguments and rows read by column name. SQL text is always a constant of the caller;
// values only ever travel as bound arguments.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestu::sqlite {

/// An error reported by SQLite. `what()` is SQLite's own description of the failure.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int resultCode, int extendedResultCode, const std::string& message, std::string sql = {});

    int resultCode() const noexcept { return resultCode_; }
    int extendedResultCode() const noexcept { return extendedResultCode_; }
    /// The statement that failed, when there was one.
    const std::string& sql() const noexcept { return sql_; }

private:
    int resultCode_;
    int extendedResultCode_;
    std::string sql_;
};

/// A row could not be read into the caller's value: a missing column, or NULL or a value of
/// the wrong kind where a required value was due.
class RowDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One bound argument of a statement. Text and blobs are referenced, not copied: the referenced
/// bytes must outlive the call that binds them (SQLite copies them while binding).
class Argument {
public:
    enum class Kind { null, integer, real, text, blob };

    Argument(std::nullptr_t) noexcept {}
    Argument(int value) noexcept : kind_(Kind::integer), integer_(value) {}
    Argument(std::int64_t value) noexcept : kind_(Kind::integer), integer_(value) {}
    Argument(double value) noexcept : kind_(Kind::real), real_(value) {}
    Argument(std::string_view value) noexcept : kind_(Kind::text), bytes_(value) {}
    Argument(const std::string& value) noexcept : kind_(Kind::text), bytes_(value) {}
    Argument(const char* value) noexcept : kind_(Kind::text), bytes_(value) {}
    template <class T>
    Argument(const std::optional<T>& value) : Argument(nullptr)
    {
        if (value) *this = Argument(*value);
    }

    static Argument blob(std::string_view bytes) noexcept
    {
        Argument argument(bytes);
        argument.kind_ = Kind::blob;
        return argument;
    }
    static Argument blob(const std::string& bytes) noexcept { return blob(std::string_view(bytes)); }
    static Argument blob(const std::optional<std::string>& bytes) noexcept
    {
        return bytes ? blob(std::string_view(*bytes)) : Argument(nullptr);
    }

    Kind kind() const noexcept { return kind_; }
    std::int64_t integer() const noexcept { return integer_; }
    double real() const noexcept { return real_; }
    std::string_view bytes() const noexcept { return bytes_; }

private:
    Kind kind_ = Kind::null;
    std::int64_t integer_ = 0;
    double real_ = 0;
    std::string_view bytes_;
};

using Arguments = std::vector<Argument>;

class Statement;

/// The current row of a stepping statement. Valid until the statement steps again.
/// Columns are always found by name.
class Row {
public:
    explicit Row(const Statement& statement) noexcept : statement_(&statement) {}

    /// The index of the named column; a missing column fails with RowDecodingError.
    int columnIndex(std::string_view name) const;
    int columnCount() const;

    bool isNull(std::string_view name) const;

    /// Required values: NULL or a value of the wrong kind fails with RowDecodingError.
    std::string text(std::string_view name) const;
    double real(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;

    /// Optional values: NULL reads as absent.
    std::optional<std::string> optionalText(std::string_view name) const;
    std::optional<double> optionalReal(std::string_view name) const;
    std::optional<std::string> optionalBlob(std::string_view name) const;

    /// The raw bytes of a text or blob column by index, without a copy; empty for NULL.
    /// Valid until the statement steps again.
    std::string_view bytesAt(int index) const;
    /// SQLite's storage class of a column by index (SQLITE_INTEGER ... SQLITE_NULL).
    int storageClassAt(int index) const;
    /// The number of a column by index, without conversion checks.
    std::int64_t integerAt(int index) const;
    double realAt(int index) const;

private:
    const Statement* statement_;
};

/// A prepared statement. Owned by its connection's cache or by the caller.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    /// Resets the statement and binds the arguments to its positional parameters.
    void bind(const Arguments& arguments);
    void bind(std::initializer_list<Argument> arguments) { bind(Arguments(arguments)); }
    /// Steps once: true when a row is available, false when the statement is done.
    bool step();
    void reset() noexcept;

    Row row() const noexcept { return Row(*this); }
    sqlite3_stmt* handle() const noexcept { return stmt_; }
    /// Column names to indexes, built once per statement.
    int columnIndex(std::string_view name) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
    std::map<std::string, int, std::less<>> columns_;
};

/// One SQLite connection. Not thread-safe: the pool hands each connection to one thread at a
/// time (the writer thread, or the reader that borrowed it).
class Connection {
public:
    enum class Mode { readWrite, readOnly };

    /// Opens (and, in read-write mode, creates) the database file. Fails with DatabaseError.
    Connection(const std::string& path, Mode mode, int busyTimeoutMilliseconds);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Runs a statement to its end with the given arguments, ignoring any rows.
    void execute(std::string_view sql, const Arguments& arguments = {});
    void execute(std::string_view sql, std::initializer_list<Argument> arguments)
    {
        execute(sql, Arguments(arguments));
    }
    /// Runs every statement of a script without arguments.
    void executeScript(std::string_view sql);

    /// Calls `onRow` for each row of a query.
    template <class F>
    void forEachRow(std::string_view sql, const Arguments& arguments, F&& onRow)
    {
        Statement& statement = cachedStatement(sql);
        statement.bind(arguments);
        StatementResetter resetter{statement};
        while (statement.step()) onRow(statement.row());
    }

    /// The prepared statement for `sql`, prepared on first use and kept for the life of the
    /// connection.
    Statement& cachedStatement(std::string_view sql);

    /// Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    bool isInTransaction() const noexcept;
    sqlite3* handle() const noexcept { return db_; }

private:
    struct StatementResetter {
        Statement& statement;
        ~StatementResetter() { statement.reset(); }
    };

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

/// Quotes an identifier (a table or column name of our own schema) for SQL text.
std::string quoteIdentifier(std::string_view identifier);
/// Quotes a text constant of our own schema (a column default) as an SQL literal. Values
/// from elsewhere are always bound as arguments instead.
std::string quoteTextLiteral(std::string_view text);

}  // namespace kestu::sqlite
