/*
 * Supplies the fixed list of schema changes for the work timer's tables, each statement put
 * together by one helper so that they share one layout.
 */
#include "sql_migrations.h"

namespace ostrafen {

namespace {

// "CREATE TABLE IF NOT EXISTS <name> (", each definition on its own line
// indented by 16 blanks, then the closing parenthesis indented by 12.
std::string create_table(const std::string& name, const std::vector<std::string>& defs) {
  std::string s = "CREATE TABLE IF NOT EXISTS " + name + " (";
  for (std::size_t i = 0; i < defs.size(); ++i) {
    s += "\n" + std::string(16, ' ') + defs[i];
    // SQLite rejects a comma after the last definition: of the two for app_state, i = 0 gets one
    // and i = 1 does not.
    if (i + 1 < defs.size()) s += ",";
  }
  s += "\n" + std::string(12, ' ') + ")";
  return s;
}

}  // namespace

const std::vector<SqlMigration>& work_timer_migrations() {
  // Built on the first call and then shared by reference. The stored checksums depend on this
  // text, so even a changed blank in an existing entry alters its checksum; schema changes belong
  // in a new version at the end.
  static const std::vector<SqlMigration> list = {
      {1, "create_work_items_table",
       create_table("work_items", {"id INTEGER PRIMARY KEY AUTOINCREMENT", "name TEXT NOT NULL",
                                   "total_time INTEGER DEFAULT 0",
                                   "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                                   "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"})},
      {2, "create_work_sessions_table",
       create_table("work_sessions",
                    {"id INTEGER PRIMARY KEY AUTOINCREMENT", "work_item_id INTEGER NOT NULL",
                     "start_time DATETIME NOT NULL", "end_time DATETIME NOT NULL",
                     "duration INTEGER NOT NULL", "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                     "FOREIGN KEY (work_item_id) REFERENCES work_items (id) ON DELETE CASCADE"})},
      {3, "create_app_state_table",
       create_table("app_state", {"key TEXT PRIMARY KEY", "value TEXT"})},
  };
  return list;
}

}  // namespace ostrafen
