/*
 * Builds table and column DDL from ColumnDefinition values and applies registered migrations
 * through a DatabaseWriter. migrate first reads the recorded identifiers in a read transaction and
 * returns when nothing up to the limit is missing. Otherwise it creates the bookkeeping table in
 * one write and runs each migration in its own write. Inside that write it checks again whether
 * the identifier is already recorded, runs the body, then inserts the identifier.
 * appliedIdentifiers returns an empty list for a database that has no bookkeeping table yet.
 */
#include "kestu/Storage/SQLite/Migrator.h"

#include <algorithm>
#include <stdexcept>

namespace kestu::sqlite {

namespace {

// Clauses always come in the order name, type, PRIMARY KEY, NOT NULL, DEFAULT, and an empty type
// is left out; for example {name "title", type "TEXT", notNull} gives the quoted name followed by
// " TEXT NOT NULL".
std::string columnSQL(const ColumnDefinition& column)
{
    std::string sql = quoteIdentifier(column.name);
    if (!column.type.empty()) sql += " " + column.type;
    if (column.primaryKey) sql += " PRIMARY KEY";
    if (column.notNull) sql += " NOT NULL";
    if (column.defaultText) sql += " DEFAULT " + quoteTextLiteral(*column.defaultText);
    return sql;
}

// IF NOT EXISTS lets this run on every migrate that finds a migration missing. selectApplied
// orders by rowid so identifiers come back in the order insertOne added them.
const std::string createBookkeeping = std::string("CREATE TABLE IF NOT EXISTS ") + Migrator::bookkeepingTable
                                      + " (identifier TEXT NOT NULL PRIMARY KEY)";
const std::string selectApplied = std::string("SELECT identifier FROM ") + Migrator::bookkeepingTable + " ORDER BY rowid";
const std::string selectOne = std::string("SELECT 1 FROM ") + Migrator::bookkeepingTable + " WHERE identifier = ?";
const std::string insertOne = std::string("INSERT INTO ") + Migrator::bookkeepingTable + " (identifier) VALUES (?)";

}  // namespace

void createTable(Connection& db, const std::string& table, const std::vector<ColumnDefinition>& columns,
                 const std::vector<std::string>& checks)
{
    std::string sql = "CREATE TABLE " + quoteIdentifier(table) + " (";
    bool first = true;
    for (const auto& column : columns) {
        sql += first ? "" : ", ";
        sql += columnSQL(column);
        first = false;
    }
    // Check expressions are pasted in unquoted, each after the columns as ", CHECK (...)".
    for (const auto& check : checks) sql += ", CHECK (" + check + ")";
    sql += ")";
    db.executeScript(sql);
}

void addColumn(Connection& db, const std::string& table, const ColumnDefinition& column)
{
    db.executeScript("ALTER TABLE " + quoteIdentifier(table) + " ADD COLUMN " + columnSQL(column));
}

// A linear scan rejects a repeated identifier with logic_error; registration order is the order
// migrate applies them in.
void Migrator::registerMigration(std::string identifier, std::function<void(Connection&)> body)
{
    for (const auto& migration : migrations_) {
        if (migration.identifier == identifier) {
            throw std::logic_error("The migration " + identifier + " is registered twice");
        }
    }
    migrations_.push_back({std::move(identifier), std::move(body)});
}

void Migrator::migrate(DatabaseWriter& writer, const std::optional<std::string>& lastIdentifier) const
{
    // A read never waits for another process's write lock; an up-to-date database (every start
    // but the first after an update) is then opened without taking it at all.
    const std::vector<std::string> applied = appliedIdentifiers(writer);
    // Only migrations up to and including lastIdentifier count: with A, B and C registered, A and
    // B recorded and lastIdentifier B, nothing is missing and no write is taken.
    bool missing = false;
    for (const auto& migration : migrations_) {
        if (std::find(applied.begin(), applied.end(), migration.identifier) == applied.end()) {
            missing = true;
            break;
        }
        if (lastIdentifier && migration.identifier == *lastIdentifier) break;
    }
    if (!missing) return;

    // The bookkeeping table must exist before the first selectOne inside a migration's write can
    // run.
    writer.write([](Connection& db) { db.executeScript(createBookkeeping); });
    for (const auto& migration : migrations_) {
        writer.write([&](Connection& db) {
            // Checked inside the migration's own transaction, so two processes opening the same
            // file cannot both apply it.
            bool applied = false;
            db.forEachRow(selectOne, {migration.identifier}, [&](const Row&) { applied = true; });
            if (applied) return;
            // Body and record share one transaction: if the body throws, the write rolls back and
            // rethrows, which leaves this loop so no later migration runs.
            migration.body(db);
            db.execute(insertOne, {migration.identifier});
        });
        if (lastIdentifier && migration.identifier == *lastIdentifier) break;
    }
}

std::vector<std::string> Migrator::appliedIdentifiers(DatabaseWriter& writer)
{
    return writer.read([](Connection& db) {
        std::vector<std::string> identifiers;
        bool exists = false;
        // selectApplied would fail on a database without the table, so its presence is checked in
        // sqlite_master first within the same read.
        db.forEachRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {bookkeepingTable},
                      [&](const Row&) { exists = true; });
        if (!exists) return identifiers;
        db.forEachRow(selectApplied, {}, [&](const Row& row) { identifiers.push_back(row.text("identifier")); });
        return identifiers;
    });
}

}  // namespace kestu::sqlite
