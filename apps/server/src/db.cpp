/*
 * Wraps one SQLite connection. Db opens the file, sets WAL mode and foreign keys, and brings the
 * schema up to date with kMigrations. Statements are prepared once and kept in a cache keyed by
 * the SQL pointer. Each Stmt handle lends out a cached statement and resets it when the handle
 * goes away. Tx gives scoped BEGIN IMMEDIATE transactions that roll back unless committed.
 */
#include "db.hpp"

#include <stdexcept>

namespace norvela {

namespace {
// Adds SQLite's latest error text for the connection to the message.
[[noreturn]] void fail(sqlite3* h, const std::string& what) {
  throw std::runtime_error("database: " + what + ": " + (h ? sqlite3_errmsg(h) : "no handle"));
}

// Each entry moves the schema one version up; never edit a shipped entry.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT,
  created_at INTEGER NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sessions(
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  desk_id TEXT
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE identities(
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY(provider, subject)
);
CREATE TABLE email_codes(
  email TEXT NOT NULL,
  purpose TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(email, purpose)
);
CREATE TABLE scripts(
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  folder TEXT NOT NULL,
  tags TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL,
  deleted_at INTEGER,
  device TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(user_id, id)
);
CREATE INDEX scripts_pull ON scripts(user_id, version);
CREATE TABLE pair_codes(
  code_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  desk_id TEXT NOT NULL,
  desk_name TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE handoff_codes(
  code_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE usage_takes(
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seconds INTEGER NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE feedback(
  id INTEGER PRIMARY KEY,
  user_id TEXT,
  email TEXT,
  message TEXT NOT NULL,
  path TEXT NOT NULL,
  device TEXT NOT NULL,
  app_version TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE reports(
  id INTEGER PRIMARY KEY,
  message TEXT NOT NULL,
  stack TEXT,
  path TEXT NOT NULL,
  app_version TEXT NOT NULL,
  at INTEGER NOT NULL
);
)sql",
    R"sql(
CREATE INDEX sessions_expiry ON sessions(expires_at);
CREATE INDEX email_codes_expiry ON email_codes(expires_at);
)sql",
    // The session that issued a code, so ending the session ends its codes (NULL: issued before).
    R"sql(
ALTER TABLE pair_codes ADD COLUMN session_hash TEXT;
ALTER TABLE handoff_codes ADD COLUMN session_hash TEXT;
CREATE INDEX pair_codes_session ON pair_codes(session_hash);
CREATE INDEX handoff_codes_session ON handoff_codes(session_hash);
CREATE INDEX pair_codes_user ON pair_codes(user_id);
CREATE INDEX handoff_codes_user ON handoff_codes(user_id);
)sql",
};
}  // namespace

// The statement belongs to Db's cache, so it is reset and its bindings cleared, not finalized. The
// next prepare of the same SQL then starts from a clean state. A moved-from handle has s_ null and
// does nothing.
Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string_view only needs to live until this
  // call returns.
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int i, std::nullptr_t) {
  sqlite3_bind_null(s_, i);
  return *this;
}

// Any result other than a row or done, such as a constraint violation or SQLITE_BUSY after the
// timeout, throws with the connection's error message.
bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(s_), "step");
}

int64_t Stmt::i64(int col) const { return sqlite3_column_int64(s_, col); }
std::string Stmt::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // sqlite3_column_text is called before sqlite3_column_bytes so the byte count matches the text
  // form. A SQL NULL becomes an empty string; use null() to tell the two apart.
  return p ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
}
bool Stmt::null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

Db::Db(const std::string& path) {
  // FULLMUTEX lets SQLite serialize its own use of the connection across threads. Db's mutex still
  // guards the statement cache and multi-step work.
  if (sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The handle is closed before throwing,
    // and a null handle means allocation itself failed.
    std::string msg = h_ ? sqlite3_errmsg(h_) : "out of memory";
    sqlite3_close(h_);
    h_ = nullptr;
    throw std::runtime_error("cannot open database " + path + ": " + msg);
  }
  // Waits up to 5 seconds for another connection's lock before a step returns SQLITE_BUSY.
  sqlite3_busy_timeout(h_, 5000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
  migrate();
}

Db::~Db() {
  // Cached statements are finalized first, because SQLite will not fully close a connection that
  // still has unfinalized statements.
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close(h_);
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(h_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error(std::string("database: ") + msg);
  }
}

void Db::migrate() {
  int64_t have = 0;
  {
    Stmt s = prepare("PRAGMA user_version");
    if (s.step()) have = s.i64(0);
  }
  const int64_t want = sizeof kMigrations / sizeof kMigrations[0];
  if (have > want) throw std::runtime_error("database was made by a newer server (schema " + std::to_string(have) + ")");
  for (int64_t v = have; v < want; ++v) {
    Tx tx(*this);
    exec(kMigrations[v]);
    exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
    tx.commit();
  }
}

// The cache key is the pointer, not the text, so sql must have static storage such as a string
// literal. Every call with the same pointer gets the same sqlite3_stmt, so one Stmt for a given
// text should finish before the next is made.
Stmt Db::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(h_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail(h_, sql);
  cache_[sql] = s;
  return Stmt(s);
}

// IMMEDIATE takes the write lock at BEGIN, so waiting for the lock happens here under the busy
// timeout rather than when the first write tries to upgrade.
Db::Tx::Tx(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
Db::Tx::~Tx() {
  // The rollback result is ignored because a destructor must not throw. An uncommitted
  // transaction, including one whose COMMIT threw, is rolled back here.
  if (!done_) sqlite3_exec(db_.h_, "ROLLBACK", nullptr, nullptr, nullptr);
}
// done_ is set only after COMMIT succeeds, so a failed commit still reaches the rollback in the
// destructor.
void Db::Tx::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace norvela
