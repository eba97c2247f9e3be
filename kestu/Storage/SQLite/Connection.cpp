/*
 * Wraps the SQLite C library. A Connection owns one database handle and a cache of prepared
 * Statements keyed by their SQL text. execute binds arguments to a cached statement and steps it
 * until it is done, while Row reads the current result's columns by name and checks each column's
 * storage class. Failures become a DatabaseError carrying the primary and extended result codes, a
 * message and the SQL, or a RowDecodingError naming the column. Cached statements are finalized
 * before the handle closes.
 */
#include "kestu/Storage/SQLite/Connection.h"

#include <sqlite3.h>

namespace kestu::sqlite {

namespace {

// The low byte of an extended code is its primary code, so CHECK-constraint code 275 matches plain
// constraint code 19 (275 & 0xff = 19). Otherwise sqlite3_errstr gives the generic text for the
// code, which also covers a null handle.
std::string describe(sqlite3* db, int resultCode)
{
    // The connection's message is the most precise ("CHECK constraint failed: ..."); it is
    // only about this failure when the connection's last code is this one.
    if (db && (sqlite3_extended_errcode(db) & 0xff) == (resultCode & 0xff)) return sqlite3_errmsg(db);
    return sqlite3_errstr(resultCode);
}

// Produces messages such as “The column “title” is missing”, using typographic quotes.
[[noreturn]] void throwDecoding(std::string_view column, std::string_view problem)
{
    throw RowDecodingError("The column \u201C" + std::string(column) + "\u201D " + std::string(problem));
}

}  // namespace

DatabaseError::DatabaseError(int resultCode, int extendedResultCode, const std::string& message, std::string sql)
    : std::runtime_error(message), resultCode_(resultCode), extendedResultCode_(extendedResultCode), sql_(std::move(sql))
{
}

// MARK: Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql)
{
    // The explicit byte length means sql needs no terminator; only the first statement in the text
    // is prepared.
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql_.data(), static_cast<int>(sql_.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) {
        // Finalizing a null statement does nothing, so this is correct whether or not prepare left
        // one behind.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw DatabaseError(rc & 0xff, sqlite3_extended_errcode(db), describe(db, rc), sql_);
    }
    // Text that is only whitespace or comments prepares with OK but yields no statement; it is
    // rejected here because every other method uses stmt_.
    if (!stmt_) throw DatabaseError(SQLITE_MISUSE, SQLITE_MISUSE, "The statement is empty", sql_);
    const int count = sqlite3_column_count(stmt_);
    // Column names are mapped to indexes once per statement, so each Row lookup by name is a
    // single map search.
    for (int i = 0; i < count; ++i) columns_.emplace(sqlite3_column_name(stmt_, i), i);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(const Arguments& arguments)
{
    // SQLite does not allow binding to a statement that has been stepped but not reset; clearing
    // the bindings also keeps the previous run's values from leaking into this one.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    const int expected = sqlite3_bind_parameter_count(stmt_);
    // The count is checked before anything is bound. For example, 16 arguments for the
    // 17-placeholder meeting UPDATE fail with "expects 17 arguments, not 16".
    if (static_cast<int>(arguments.size()) != expected) {
        throw DatabaseError(SQLITE_RANGE, SQLITE_RANGE,
                            "The statement expects " + std::to_string(expected) + " arguments, not "
                                + std::to_string(arguments.size()),
                            sql_);
    }
    // SQLite numbers its parameters from 1.
    int index = 1;
    for (const Argument& argument : arguments) {
        int rc = SQLITE_OK;
        switch (argument.kind()) {
        case Argument::Kind::null: rc = sqlite3_bind_null(stmt_, index); break;
        case Argument::Kind::integer: rc = sqlite3_bind_int64(stmt_, index, argument.integer()); break;
        case Argument::Kind::real: rc = sqlite3_bind_double(stmt_, index, argument.real()); break;
        case Argument::Kind::text:
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Argument need not outlive the
            // statement's run.
            rc = sqlite3_bind_text64(stmt_, index, argument.bytes().data(), argument.bytes().size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        case Argument::Kind::blob:
            // A zero-length blob is still a blob, not NULL: give SQLite a valid pointer.
            rc = sqlite3_bind_blob64(stmt_, index, argument.bytes().empty() ? "" : argument.bytes().data(),
                                     argument.bytes().size(), SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK) throw DatabaseError(rc & 0xff, sqlite3_extended_errcode(db_), describe(db_, rc), sql_);
        ++index;
    }
}

bool Statement::step()
{
    // SQLITE_ROW means a row is ready for Row to read and SQLITE_DONE means the statement is
    // finished; any other code is an error.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Code and message are taken before the reset so the error reported is the step's, and the
    // reset leaves the cached statement ready for reuse.
    const int extended = sqlite3_extended_errcode(db_);
    std::string message = describe(db_, rc);
    sqlite3_reset(stmt_);
    throw DatabaseError(rc & 0xff, extended, message, sql_);
}

void Statement::reset() noexcept
{
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnIndex(std::string_view name) const
{
    const auto found = columns_.find(name);
    if (found == columns_.end()) throwDecoding(name, "is missing");
    return found->second;
}

// MARK: Row

int Row::columnIndex(std::string_view name) const { return statement_->columnIndex(name); }
int Row::columnCount() const { return sqlite3_column_count(statement_->handle()); }

int Row::storageClassAt(int index) const { return sqlite3_column_type(statement_->handle(), index); }

std::int64_t Row::integerAt(int index) const { return sqlite3_column_int64(statement_->handle(), index); }
double Row::realAt(int index) const { return sqlite3_column_double(statement_->handle(), index); }

bool Row::isNull(std::string_view name) const { return storageClassAt(columnIndex(name)) == SQLITE_NULL; }

// Returns a view into SQLite's buffer, valid only until the next step or reset; NULL gives an
// empty view.
std::string_view Row::bytesAt(int index) const
{
    sqlite3_stmt* stmt = statement_->handle();
    switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_NULL: return {};
    case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(stmt, index);
        // The size is read after the pointer, the order SQLite requires for the byte count to
        // match the returned buffer.
        return {static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt, index))};
    }
    default: {
        const unsigned char* data = sqlite3_column_text(stmt, index);
        return {reinterpret_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt, index))};
    }
    }
}

// Accepts TEXT or BLOB and rejects numbers rather than converting them to text.
std::optional<std::string> Row::optionalText(std::string_view name) const
{
    const int index = columnIndex(name);
    const int type = storageClassAt(index);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) throwDecoding(name, "does not hold text");
    // Copies the bytes out before the statement moves on and the view becomes invalid.
    return std::string(bytesAt(index));
}

std::string Row::text(std::string_view name) const
{
    // Reuses optionalText, so the missing and wrong-type messages are shared; only NULL gets its
    // own message here.
    auto value = optionalText(name);
    if (!value) throwDecoding(name, "is NULL where text is required");
    return std::move(*value);
}

std::optional<double> Row::optionalReal(std::string_view name) const
{
    const int index = columnIndex(name);
    const int type = storageClassAt(index);
    if (type == SQLITE_NULL) return std::nullopt;
    // INTEGER is accepted and widened: a stored 5 reads as 5.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) throwDecoding(name, "does not hold a number");
    return sqlite3_column_double(statement_->handle(), index);
}

double Row::real(std::string_view name) const
{
    const auto value = optionalReal(name);
    if (!value) throwDecoding(name, "is NULL where a number is required");
    return *value;
}

std::int64_t Row::integer(std::string_view name) const
{
    const int index = columnIndex(name);
    const int type = storageClassAt(index);
    if (type == SQLITE_NULL) throwDecoding(name, "is NULL where an integer is required");
    // No conversion happens here: a FLOAT such as 2.0 fails.
    if (type != SQLITE_INTEGER) throwDecoding(name, "does not hold an integer");
    return sqlite3_column_int64(statement_->handle(), index);
}

std::optional<std::string> Row::optionalBlob(std::string_view name) const
{
    const int index = columnIndex(name);
    const int type = storageClassAt(index);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) throwDecoding(name, "does not hold data");
    return std::string(bytesAt(index));
}

// MARK: Connection

Connection::Connection(const std::string& path, Mode mode, int busyTimeoutMilliseconds)
{
    // Only a writer may create the file. NOMUTEX means the handle uses no mutex of its own, so one
    // thread at a time must use it.
    const int flags = (mode == Mode::readWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY)
                      | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // When opening fails SQLite may still return a handle that carries the error, and that
        // handle must be closed; without a handle, the primary code also serves as the extended
        // one.
        const int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
        std::string message = describe(db_, rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DatabaseError(rc & 0xff, extended, message);
    }
    // SQLite opens a file it may not write read-only without a word, and the first write fails
    // much later ("attempt to write a readonly database"): a writer says so at once.
    if (mode == Mode::readWrite && sqlite3_db_readonly(db_, "main") == 1) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DatabaseError(SQLITE_READONLY, SQLITE_READONLY,
                            "The database " + path + " is read-only; allow writing to it and start again");
    }
    // Extended codes make calls return values like 275, not 19, which is why every error path
    // masks rc with 0xff to get the primary code.
    sqlite3_extended_result_codes(db_, 1);
    // Waits up to this many milliseconds for another connection's lock before failing with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, busyTimeoutMilliseconds);
}

Connection::~Connection()
{
    // Statements are finalized first; sqlite3_close_v2 would otherwise keep the handle open until
    // they were.
    statements_.clear();
    sqlite3_close_v2(db_);
}

Statement& Connection::cachedStatement(std::string_view sql)
{
    // Each distinct SQL text is prepared once and kept for the connection's lifetime; a text that
    // fails to prepare is never cached.
    const std::string key(sql);
    auto found = statements_.find(key);
    if (found != statements_.end()) return *found->second;
    auto statement = std::make_unique<Statement>(db_, sql);
    Statement& result = *statement;
    statements_.emplace(key, std::move(statement));
    return result;
}

void Connection::execute(std::string_view sql, const Arguments& arguments)
{
    Statement& statement = cachedStatement(sql);
    statement.bind(arguments);
    StatementResetter resetter{statement};
    // Steps until SQLITE_DONE and discards any rows, so a SELECT run through execute returns
    // nothing.
    while (statement.step()) {
    }
}

void Connection::executeScript(std::string_view sql)
{
    // sqlite3_exec needs a NUL-terminated string and runs each statement of the script in turn,
    // stopping at the first error.
    std::string script(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The message is copied before sqlite3_free releases SQLite's allocation.
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw DatabaseError(rc & 0xff, sqlite3_extended_errcode(db_), message, script);
    }
}

// Counts the rows matched by the last INSERT, UPDATE or DELETE on this connection; the records'
// save methods use it to decide whether to insert.
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

// Autocommit is off only between a BEGIN and the matching COMMIT or ROLLBACK.
bool Connection::isInTransaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

namespace {

// Doubles each quote character, which is how SQL escapes it: a"b becomes "a""b", and it's becomes
// 'it''s'.
std::string quoted(std::string_view text, char quote)
{
    std::string result(1, quote);
    for (char c : text) {
        if (c == quote) result += quote;
        result += c;
    }
    result += quote;
    return result;
}

}  // namespace

std::string quoteIdentifier(std::string_view identifier) { return quoted(identifier, '"'); }
std::string quoteTextLiteral(std::string_view text) { return quoted(text, '\''); }

}  // namespace kestu::sqlite
