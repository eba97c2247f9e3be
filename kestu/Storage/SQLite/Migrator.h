#pragma once

#include "kestu/Storage/SQLite/DatabaseWriter.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestu::sqlite {

/// One column of a table definition.
struct ColumnDefinition {
    std::string name;
    std::string type;
    bool primaryKey = false;
    bool notNull = false;
    /// A constant of our own schema, written into the statement as a quoted text literal.
    std::optional<std::string> defaultText;
};

/// Creates a table from column definitions and table-level CHECK expressions.
void createTable(Connection& db, const std::string& table, const std::vector<ColumnDefinition>& columns,
                 const std::vector<std::string>& checks = {});
/// Adds a column to an existing table.
void addColumn(Connection& db, const std::string& table, const ColumnDefinition& column);

/// Named schema migrations, applied in registration order. Each migration runs once per
/// database, in its own write transaction that also records its identifier in the table
/// "kestu_migrations"; a failing migration is rolled back and stops the ones after it.
class Migrator {
public:
    static constexpr const char* bookkeepingTable = "kestu_migrations";

    void registerMigration(std::string identifier, std::function<void(Connection&)> body);

    /// Applies every registered migration that the database has not recorded yet, in order, up
    /// to and including `lastIdentifier` when one is given.
    void migrate(DatabaseWriter& writer, const std::optional<std::string>& lastIdentifier = std::nullopt) const;

    /// The identifiers the database has recorded, in the order they were applied.
    static std::vector<std::string> appliedIdentifiers(DatabaseWriter& writer);

private:
    struct Migration {
        std::string identifier;
        std::function<void(Connection&)> body;
    };
    std::vector<Migration> migrations_;
};

}  // namespace kestu::sqlite
