#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvela {

// A cached prepared statement; reset and unbound when this handle goes away.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bind(i, nullptr); }
  Stmt& bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bind(i, nullptr); }
  template <class... A>
  Stmt& with(A&&... a) {
    int i = 0;
    (bind(++i, std::forward<A>(a)), ...);
    return *this;
  }

  bool step();  // true while a row is there
  void run() {  // for statements without rows
    while (step()) {}
  }
  int64_t i64(int col) const;
  std::string text(int col) const;
  bool null(int col) const;

 private:
  sqlite3_stmt* s_;
};

class Db {
 public:
  explicit Db(const std::string& path);  // opens, sets WAL and foreign keys, migrates
  ~Db();
  Db(const Db&) = delete;

  // Everything below needs the lock.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_); }
  Stmt prepare(const char* sql);
  int changes() const { return sqlite3_changes(h_); }

  // BEGIN IMMEDIATE ... COMMIT; rolls back unless committed.
  class Tx {
   public:
    explicit Tx(Db& db);
    ~Tx();
    void commit();

   private:
    Db& db_;
    bool done_ = false;
  };

 private:
  void exec(const char* sql);
  void migrate();
  sqlite3* h_ = nullptr;
  std::mutex m_;
  std::map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace norvela
