// Script sync: push with per-script versions and conflict rules, pull by cursor.
#include "app.hpp"
#include "crypto.hpp"
#include "sync_rule.hpp"

namespace norvela {

namespace {

// Checked against the raw array before any change is parsed.
constexpr size_t kMaxChanges = 200;
// A pull page stops at 200 rows or once title and body bytes pass 8 MiB, whichever comes first.
constexpr int kPullPage = 200;
constexpr size_t kPullPageBytes = 8u << 20;
constexpr size_t kMaxBody = 2u << 20;
// Upper bound for client timestamps in milliseconds.
constexpr int64_t kMaxTime = 32503680000000LL;  // year 3000 in ms
const char* const kConflictSuffix = " (conflicted copy)";

// Deleted changes need only id, baseVersion and an optional updatedAt, which defaults to the
// server's now. Other changes must carry title, body, createdAt and updatedAt. Tags are checked to
// be at most 200 texts of at most 200 characters each, and null or absent tags become "[]".
Change readChange(const nlohmann::json& j) {
  if (!j.is_object()) throw HttpError(400, "Every change must be a JSON object.");
  Change c;
  c.id = needString(j, "id", 200);
  // 2^53 is the largest integer a JSON number carries exactly as a double.
  c.baseVersion = needInt(j, "baseVersion", 0, INT64_C(1) << 53);
  c.deleted = optBool(j, "deleted", false);
  if (c.deleted) {
    c.updatedAt = j.contains("updatedAt") ? needInt(j, "updatedAt", 0, kMaxTime) : nowMs();
    return c;
  }
  c.title = needString(j, "title", 2000, true);
  c.body = needString(j, "body", kMaxBody, true);
  c.folder = optString(j, "folder", 2000).value_or("");
  nlohmann::json tags = nlohmann::json::array();
  if (j.contains("tags") && !j["tags"].is_null()) {
    if (!j["tags"].is_array() || j["tags"].size() > 200) throw HttpError(400, "\"tags\" must be a list of texts.");
    for (auto& t : j["tags"]) {
      if (!t.is_string() || t.get_ref<const std::string&>().size() > 200)
        throw HttpError(400, "\"tags\" must be a list of texts.");
      tags.push_back(t);
    }
  }
  // Tags are stored as JSON text, and syncPull parses them back.
  c.tags = tags.dump();
  c.createdAt = needInt(j, "createdAt", 0, kMaxTime);
  c.updatedAt = needInt(j, "updatedAt", 0, kMaxTime);
  return c;
}

}  // namespace

// Every change is parsed before the lock is taken, so one bad change rejects the whole batch
// before anything is written. Each change then gets a verdict from decide(c, cur) inside a single
// transaction, and results follow the order of the changes.
Response App::syncPush(const Request& req) {
  auto ctx = requireAuth(req);
  auto body = parseBody(req.body);
  const std::string device = cutUtf8(optString(body, "deviceName", 1000).value_or(""), 200);
  auto it = body.find("changes");
  if (it == body.end() || !it->is_array()) throw HttpError(400, "\"changes\" must be a list.");
  if (it->size() > kMaxChanges) throw HttpError(400, "Send at most 200 changes at a time.");
  std::vector<Change> changes;
  changes.reserve(it->size());
  for (auto& j : *it) changes.push_back(readChange(j));

  const std::string& uid = ctx.user.id;
  nlohmann::json results = nlohmann::json::array();
  auto lock = db_.lock();
  Db::Tx tx(db_);

  // Each write takes the next value of the user's seq counter as its version, so versions are
  // unique and rising per user, and syncPull pages in that order. If the user row is gone, the
  // answer is 401.
  auto nextVersion = [&]() -> int64_t {
    auto s = db_.prepare("UPDATE users SET seq = seq + 1 WHERE id = ? RETURNING seq");
    s.with(uid);
    if (!s.step()) throw HttpError(401, "Your session has ended. Please sign in again.");
    return s.i64(0);
  };
  // Inserts a script or overwrites it, clearing deleted_at so that a removed script comes back to
  // life.
  auto upsert = [&](const std::string& id, const std::string& title, const std::string& text, const std::string& folder,
                    const std::string& tags, int64_t createdAt, int64_t updatedAt) -> int64_t {
    const int64_t v = nextVersion();
    db_.prepare(
           "INSERT INTO scripts(user_id, id, title, body, folder, tags, created_at, updated_at, version, deleted_at, "
           "device) VALUES(?,?,?,?,?,?,?,?,?,NULL,?) ON CONFLICT(user_id, id) DO UPDATE SET title = excluded.title, "
           "body = excluded.body, folder = excluded.folder, tags = excluded.tags, created_at = excluded.created_at, "
           "updated_at = excluded.updated_at, version = excluded.version, deleted_at = NULL, device = excluded.device")
        .with(uid, id, title, text, folder, tags, createdAt, updatedAt, v, device)
        .run();
    return v;
  };
  // Keeps a text that lost a conflict as a script of its own.
  auto keepCopy = [&](const std::string& title, const std::string& text, const std::string& folder,
                      const std::string& tags, int64_t updatedAt) {
    // The title is cut to 2000 characters before the suffix, so "Draft" becomes "Draft (conflicted
    // copy)".
    const std::string copyTitle = cutUtf8(title, 2000) + kConflictSuffix;
    {
      // A push repeated after a lost answer must not make a second copy.
      auto same = db_.prepare(
          "SELECT 1 FROM scripts WHERE user_id = ? AND title = ? AND body = ? AND deleted_at IS NULL LIMIT 1");
      same.with(uid, copyTitle, text);
      if (same.step()) return;
    }
    // The copy gets a fresh id and a creation time of now, but keeps the losing text's updatedAt.
    upsert(newUuid(), copyTitle, text, folder, tags, nowMs(), updatedAt);
  };

  // The device that lost may already have pulled past the winning version while its own change
  // waited; a fresh version brings the winner to it on its next pull.
  auto bump = [&](const std::string& id) -> int64_t {
    const int64_t v = nextVersion();
    db_.prepare("UPDATE scripts SET version = ? WHERE user_id = ? AND id = ?").with(v, uid, id).run();
    return v;
  };

  // The current row is read anew for each change, so a second change to the same id in one batch
  // sees the first one's result.
  for (const Change& c : changes) {
    std::optional<Row> cur;
    {
      auto s = db_.prepare(
          "SELECT title, body, folder, tags, created_at, updated_at, version, deleted_at FROM scripts "
          "WHERE user_id = ? AND id = ?");
      s.with(uid, c.id);
      if (s.step()) {
        cur = Row{s.text(0), s.text(1), s.text(2), s.text(3), s.i64(4), s.i64(5), s.i64(6), std::nullopt};
        if (!s.null(7)) cur->deletedAt = s.i64(7);
      }
    }
    // Conflict answers carry a freshly bumped version, and ok answers carry the stored one; "ok",
    // 0 means no row exists.
    auto answer = [&](const char* status, int64_t version) {
      results.push_back({{"id", c.id}, {"status", status}, {"version", version}});
    };

    auto save = [&] { return upsert(c.id, c.title, c.body, c.folder, c.tags, c.createdAt, c.updatedAt); };
    switch (decide(c, cur)) {
      case Verdict::NothingToRemove:
        answer("ok", 0);
        break;
      case Verdict::AlreadyGone:
        answer("ok", cur->version);
        break;
      // Removal keeps the row as an emptied tombstone with a new version, so later pulls deliver
      // the deletion. updated_at comes from the client, and deleted_at from the server clock.
      case Verdict::Remove: {
        const int64_t v = nextVersion();
        db_.prepare(
               "UPDATE scripts SET title = '', body = '', folder = '', tags = '[]', updated_at = ?, version = ?, "
               "deleted_at = ?, device = ? WHERE user_id = ? AND id = ?")
            .with(c.updatedAt, v, nowMs(), device, uid, c.id)
            .run();
        answer("ok", v);
        break;
      }
      case Verdict::RefuseRemoval:
        answer("conflict", bump(c.id));
        break;
      case Verdict::Save:
        answer("ok", save());
        break;
      case Verdict::Agree:
        answer("ok", cur->version);
        break;
      // The server's current text is saved as a copy before the client's text overwrites the row.
      case Verdict::SaveKeepingServerCopy:
        keepCopy(cur->title, cur->body, cur->folder, cur->tags, cur->updatedAt);
        answer("ok", save());
        break;
      // The client's text is saved as a copy, and the server row stays as it is.
      case Verdict::RefuseKeepingCopy:
        keepCopy(c.title, c.body, c.folder, c.tags, c.updatedAt);
        answer("conflict", bump(c.id));
        break;
    }
  }
  // All changes in the batch are committed at once.
  tx.commit();
  return Response::json(200, {{"results", results}});
}

// Returns the rows whose version is above since, in ascending version order. The cursor is the
// last version sent, or since when nothing was sent, and more says whether rows remain.
Response App::syncPull(const Request& req) {
  auto ctx = requireAuth(req);
  int64_t since = 0;
  if (auto it = req.query.find("since"); it != req.query.end() && !it->second.empty()) {
    const std::string& s = it->second;
    // At most 17 digits stay below the int64 maximum, so std::stoll cannot overflow. An empty
    // value leaves since at 0.
    bool digits = s.size() <= 17;
    for (char ch : s) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) throw HttpError(400, "\"since\" must be a whole number.");
    since = std::stoll(s);
  }
  nlohmann::json scripts = nlohmann::json::array();
  int64_t cursor = since;
  bool more = false;
  auto lock = db_.lock();
  {
    auto s = db_.prepare("SELECT seq FROM users WHERE id = ?");
    s.with(ctx.user.id);
    // A cursor from another server's history: start again from the beginning.
    if (s.step() && since > s.i64(0)) since = cursor = 0;
  }
  auto s = db_.prepare(
      "SELECT id, title, body, folder, tags, created_at, updated_at, version, deleted_at FROM scripts "
      "WHERE user_id = ? AND version > ? ORDER BY version LIMIT ?");
  // Fetching one row beyond the page shows whether more remain without a second query.
  s.with(ctx.user.id, since, kPullPage + 1);
  size_t bytes = 0;
  int n = 0;
  while (s.step()) {
    // Row 201 or an overflowing byte count sets more. Because bytes are checked only when n > 0,
    // the first row is always sent, even one larger than 8 MiB.
    if (n == kPullPage || (n > 0 && bytes > kPullPageBytes)) {
      more = true;
      break;
    }
    // Parsing does not throw, and malformed tag text comes out as an empty list.
    nlohmann::json tags = nlohmann::json::parse(s.text(4), nullptr, false);
    if (!tags.is_array()) tags = nlohmann::json::array();
    nlohmann::json one = {{"id", s.text(0)},      {"title", s.text(1)},      {"body", s.text(2)},
                          {"folder", s.text(3)},  {"tags", tags},            {"createdAt", s.i64(5)},
                          {"updatedAt", s.i64(6)}, {"version", s.i64(7)},
                          {"deletedAt", s.null(8) ? nlohmann::json(nullptr) : nlohmann::json(s.i64(8))}};
    // Only body and title bytes count toward the page limit.
    bytes += s.text(2).size() + s.text(1).size();
    cursor = s.i64(7);
    scripts.push_back(std::move(one));
    ++n;
  }
  return Response::json(200, {{"scripts", scripts}, {"cursor", cursor}, {"more", more}});
}

// Records a duration between 0 and 604800 seconds, one week, for the signed-in user.
Response App::usageTake(const Request& req) {
  auto ctx = requireAuth(req);
  auto body = parseBody(req.body);
  const int64_t seconds = needInt(body, "seconds", 0, 7 * 24 * 3600);
  auto lock = db_.lock();
  db_.prepare("INSERT INTO usage_takes(user_id, seconds, at) VALUES(?,?,?)").with(ctx.user.id, seconds, nowMs()).run();
  return Response::json(200, {{"success", true}});
}

}  // namespace norvela
