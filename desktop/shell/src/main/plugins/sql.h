// The SQL plugin's databases: files in the application's config folder,
// named after their connection string ("sqlite:work_timer.db").
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "sql_migrations.h"

namespace ostrafen::sql_plugin {

// The file of a connection string; nothing when the config folder is
// unknown or the name is not a plain file name.
std::optional<std::string> database_path(const std::string& connection, std::string* error);

// Applies the migrations that the bookkeeping table does not record yet, in
// version order. A recorded migration whose text changed is an error.
// Returns how many ran, or -1 with `error`.
int apply_migrations(sqlite3* db, const std::vector<SqlMigration>& migrations, std::string* error);

// SHA-256 of the statement text, in hex.
std::string migration_checksum(const std::string& sql);

// Opens (creating) a database and keeps it open for the page's commands.
bool open_database(const std::string& connection, const std::vector<SqlMigration>* migrations,
                   std::string* error);
void close_all_for_tests();

}  // namespace ostrafen::sql_plugin
