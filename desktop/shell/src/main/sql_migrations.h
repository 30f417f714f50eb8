// The migrations of the shell's own database "sqlite:work_timer.db". Their
// text is part of the stored format: the database keeps a checksum of each.
#pragma once

#include <string>
#include <vector>

namespace ostrafen {

struct SqlMigration {
  int version;
  std::string description;
  std::string sql;
};

inline constexpr const char* kWorkTimerDb = "sqlite:work_timer.db";

// Versions 1 to 3, in order.
const std::vector<SqlMigration>& work_timer_migrations();

}  // namespace ostrafen
