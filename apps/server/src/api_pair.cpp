// Pairing codes and hand-off codes: short-lived, single-use ways into an account.
#include "app.hpp"
#include "crypto.hpp"

namespace norvela {

// A signed-in user asks for a six-digit code for one desk. Only a hash of the code is stored,
// together with the caller's session hash, and it lives for config_.pairCodeSec seconds.
Response App::pairCode(const Request& req) {
  auto ctx = requireAuth(req);
  auto body = parseBody(req.body);
  auto it = body.find("desk");
  if (it == body.end() || !it->is_object()) throw HttpError(400, "\"desk\" must be an object with an id and a name.");
  const std::string deskId = needString(*it, "id", 200);
  const std::string deskName = cutUtf8(needString(*it, "name", 1000, true), 200);
  const int64_t now = nowMs();
  // With pairCodeSec = 300, the code expires 300000 ms after now.
  const int64_t expires = now + int64_t(config_.pairCodeSec) * 1000;

  auto lock = db_.lock();
  // The purge, the replacement, the uniqueness check and the insert reach commit together, and
  // commit happens only on the path that returns a code.
  Db::Tx tx(db_);
  // Expired codes go first so that they no longer count as taken when a new code is checked for
  // uniqueness.
  db_.prepare("DELETE FROM pair_codes WHERE expires_at <= ?").with(now).run();
  // One live code per desk: a new one replaces the old.
  db_.prepare("DELETE FROM pair_codes WHERE user_id = ? AND desk_id = ?").with(ctx.user.id, deskId).run();
  // Up to 50 random draws are made, and a draw whose hash is already stored is skipped. If all 50
  // are taken, the caller gets 503.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string code = randomDigits(6);
    // The "pair\n" prefix keeps pairing hashes apart from handoff hashes built from the same
    // digits.
    const std::string hash = tokenHash("pair\n" + code);
    {
      auto taken = db_.prepare("SELECT 1 FROM pair_codes WHERE code_hash = ?");
      taken.with(hash);
      if (taken.step()) continue;
    }
    db_.prepare(
           "INSERT INTO pair_codes(code_hash, user_id, desk_id, desk_name, expires_at, session_hash) VALUES(?,?,?,?,?,?)")
        .with(hash, ctx.user.id, deskId, deskName, expires, ctx.tokenHash)
        .run();
    tx.commit();
    return Response::json(200, {{"code", code}, {"expiresInSec", config_.pairCodeSec}});
  }
  throw HttpError(503, "No pairing code is free right now. Please try again.");
}

// Claims are counted in claimLimit_ under "pair\n" plus the address, so pairing and handoff
// attempts from one address are limited separately. The lookup and the delete share one
// transaction, which makes each code work once.
Response App::pairClaim(const Request& req) {
  limit(claimLimit_, "pair\n" + req.remote);
  auto body = parseBody(req.body);
  const std::string code = trimSpace(needString(body, "code", 64, true));
  const int64_t now = nowMs();
  std::string userId, deskId, deskName;
  {
    auto lock = db_.lock();
    Db::Tx tx(db_);
    bool found = false;
    {
      auto s = db_.prepare("SELECT user_id, desk_id, desk_name FROM pair_codes WHERE code_hash = ? AND expires_at > ?");
      s.with(tokenHash("pair\n" + code), now);
      found = s.step();
      if (found) {
        userId = s.text(0);
        deskId = s.text(1);
        deskName = s.text(2);
      }
    }
    // An unknown code and an expired one get the same 404, as does a user who has since vanished.
    if (!found) throw HttpError(404, "That code didn’t match a desk. Check it and try again.");
    db_.prepare("DELETE FROM pair_codes WHERE code_hash = ?").with(tokenHash("pair\n" + code)).run();
    tx.commit();
  }
  auto user = userById(userId);
  if (!user) throw HttpError(404, "That code didn’t match a desk. Check it and try again.");
  // The new session is tied to the desk, and the desk's id and name are echoed back beside the
  // token.
  return signInAnswer(*user, deskId, {{"desk", {{"id", deskId}, {"name", deskName}}}});
}

// The code is a random 24-character token whose hash is stored with the caller's session hash. It
// expires after config_.handoffCodeSec seconds, and expired rows are purged before each insert.
Response App::handoffCode(const Request& req) {
  auto ctx = requireAuth(req);
  const std::string code = randomToken(24);
  auto lock = db_.lock();
  const int64_t now = nowMs();
  db_.prepare("DELETE FROM handoff_codes WHERE expires_at <= ?").with(now).run();
  db_.prepare("INSERT INTO handoff_codes(code_hash, user_id, expires_at, session_hash) VALUES(?,?,?,?)")
      .with(tokenHash("handoff\n" + code), ctx.user.id, now + int64_t(config_.handoffCodeSec) * 1000, ctx.tokenHash)
      .run();
  return Response::json(200, {{"code", code}, {"expiresInSec", config_.handoffCodeSec}});
}

// Single use: the row is read and deleted in one transaction. A missing, expired or orphaned code
// answers 401 with the same text each time.
Response App::handoffClaim(const Request& req) {
  limit(claimLimit_, "handoff\n" + req.remote);
  auto body = parseBody(req.body);
  const std::string code = trimSpace(needString(body, "code", 256, true));
  const std::string hash = tokenHash("handoff\n" + code);
  std::string userId;
  {
    auto lock = db_.lock();
    Db::Tx tx(db_);
    {
      auto s = db_.prepare("SELECT user_id FROM handoff_codes WHERE code_hash = ? AND expires_at > ?");
      s.with(hash, nowMs());
      if (s.step()) userId = s.text(0);
    }
    // An empty userId means no live row matched the hash.
    if (userId.empty()) throw HttpError(401, "That link has run out. Open Norvela and sign in.");
    db_.prepare("DELETE FROM handoff_codes WHERE code_hash = ?").with(hash).run();
    tx.commit();
  }
  auto user = userById(userId);
  if (!user) throw HttpError(401, "That link has run out. Open Norvela and sign in.");
  return signInAnswer(*user);
}

}  // namespace norvela
