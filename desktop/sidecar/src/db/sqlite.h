#pragma once
// Thin RAII layer over the sqlite3 C API. Values always travel as bound
// parameters; SQL text is never assembled from input.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace postwarden::db {

// Any SQLite failure; what() is SQLite's own message ("database is locked").
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // True while a row is available; false when done.
  bool step();
  // Runs to completion (statements without rows).
  void run();
  void reset();

  // Columns of the current row, by position or by name.
  int column_index(std::string_view name) const;  // throws when unknown
  bool is_null(int column) const;
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::string text(int column) const;  // "" for NULL
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::string> optional_text(std::string_view name) const { return optional_text(column_index(name)); }
  std::int64_t integer(int column) const;
  std::int64_t integer(std::string_view name) const { return integer(column_index(name)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) with a 5 s wait for other connections' locks.
  explicit Connection(const std::filesystem::path& path);
  ~Connection();  // an open transaction is rolled back
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;

  void exec(std::string_view sql);  // statements without parameters
  Statement prepare(std::string_view sql);
  void begin();   // BEGIN IMMEDIATE: take the write lock up front
  void commit();
  int changes() const;  // rows touched by the last write
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline constexpr int kBusyTimeoutMs = 5000;

}  // namespace postwarden::db
