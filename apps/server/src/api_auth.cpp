// Accounts: password, e-mail code and social sign-in, sign-out.
#include <sodium.h>

#include <iostream>

#include "app.hpp"
#include "crypto.hpp"

namespace norvela {

namespace {

// With the stored attempt count, the fifth wrong guess deletes the code.
constexpr int kMaxCodeAttempts = 5;

std::string normalEmail(const nlohmann::json& body) {
  std::string e = trimSpace(needString(body, "email", 320, true));
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = e.find('@');
  bool ok = e.size() >= 3 && e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
            e.find('@', at + 1) == std::string::npos && e.find('.', at) != std::string::npos;
  for (unsigned char c : e)
    if (c <= ' ' || c == 127 || c == '<' || c == '>' || c == '"' || c == ',' || c == ';' || c == '\\') ok = false;
  if (!ok) throw HttpError(400, "Please enter a valid email address.");
  return e;
}

// The length counts bytes, not characters. Only new passwords pass through here; signIn accepts a
// password of any length.
std::string needPassword(const nlohmann::json& body) {
  std::string p = needString(body, "password", 1024, true);
  if (p.size() < 8) throw HttpError(400, "Password is too short: use at least 8 characters.");
  return p;
}

std::string localPart(const std::string& email) { return email.substr(0, email.find('@')); }

// Control characters become spaces. A name that is empty after trimming falls back to the part of
// the address before '@'. Otherwise it is cut with cutUtf8 at 100.
std::string cleanName(std::string name, const std::string& email) {
  name = trimSpace(std::move(name));
  for (auto& c : name)
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  return name.empty() ? localPart(email) : cutUtf8(name, 100);
}

// A hash to check against when the account is unknown, so both answers take as long.
const std::string& dummyHash() {
  // Hashed once, on first use, and then shared.
  static const std::string h = hashPassword("norvela-no-such-account");
  return h;
}

// Binds the code to both the address and the purpose, so a sign-in code does not match the
// password-reset row and the reverse.
std::string codeHash(const std::string& email, const std::string& purpose, const std::string& code) {
  return tokenHash(email + "\n" + purpose + "\n" + code);
}

}  // namespace

std::optional<User> App::userByEmail(const std::string& email) {
  auto lock = db_.lock();
  auto s = db_.prepare("SELECT id, email, name FROM users WHERE email = ?");
  s.with(email);
  if (!s.step()) return std::nullopt;
  return User{s.text(0), s.text(1), s.text(2)};
}

std::optional<User> App::userById(const std::string& id) {
  auto lock = db_.lock();
  auto s = db_.prepare("SELECT id, email, name FROM users WHERE id = ?");
  s.with(id);
  if (!s.step()) return std::nullopt;
  return User{s.text(0), s.text(1), s.text(2)};
}

// The check and the insert run under the same lock, so of two concurrent calls for one address the
// second gets 409. signInOtp relies on this.
User App::createUser(const std::string& email, const std::string& name, const std::optional<std::string>& passwordHash) {
  User u{newUuid(), email, name};
  auto lock = db_.lock();
  auto exists = db_.prepare("SELECT 1 FROM users WHERE email = ?");
  exists.with(email);
  if (exists.step()) throw HttpError(409, "User already exists. Sign in instead.");
  auto s = db_.prepare("INSERT INTO users(id, email, name, password_hash, created_at) VALUES(?,?,?,?,?)");
  s.with(u.id, u.email, u.name, passwordHash, nowMs()).run();
  return u;
}

Response App::signUp(const Request& req) {
  limit(signInLimit_, req.remote);
  auto body = parseBody(req.body);
  const std::string email = normalEmail(body);
  const std::string password = needPassword(body);
  const std::string name = cleanName(optString(body, "name", 1000).value_or(""), email);
  // An early check; createUser checks again under the lock.
  if (userByEmail(email)) throw HttpError(409, "User already exists. Sign in instead.");
  User u = createUser(email, name, hashPassword(password));
  return signInAnswer(u);
}

Response App::signIn(const Request& req) {
  limit(signInLimit_, req.remote);
  auto body = parseBody(req.body);
  const std::string email = normalEmail(body);
  const std::string password = needString(body, "password", 1024, true);
  std::string stored;
  std::optional<User> user;
  {
    auto lock = db_.lock();
    auto s = db_.prepare("SELECT id, email, name, password_hash FROM users WHERE email = ?");
    s.with(email);
    if (s.step()) {
      user = User{s.text(0), s.text(1), s.text(2)};
      stored = s.text(3);
    }
  }
  // An unknown account, or one with an empty stored hash, is checked against dummyHash, so the
  // failing path still hashes once. All three failures give the same 401.
  bool ok = checkPassword(user && !stored.empty() ? stored : dummyHash(), password);
  if (!user || stored.empty() || !ok) throw HttpError(401, "Invalid email or password.");
  return signInAnswer(*user);
}

// Checks the body and mailer, then limits by client address and by email. A reset for an unknown
// account answers success with no code. Otherwise it replaces any code for this address and
// purpose, resetting its attempts, and mails it. If sending fails, the row is deleted and a 502 is
// raised.
Response App::sendOtp(const Request& req) {
  auto body = parseBody(req.body);
  const std::string email = normalEmail(body);
  const std::string type = needString(body, "type", 32);
  if (type != "sign-in" && type != "forget-password")
    throw HttpError(400, "\"type\" must be \"sign-in\" or \"forget-password\".");
  if (!mailer_.enabled()) throw HttpError(503, "Sign-in by email is not set up on this server.");
  limit(otpAddrLimit_, req.remote);
  limit(otpLimit_, email);
  // No code for a password reset of an unknown account, and no sign that it is unknown.
  if (type == "forget-password" && !userByEmail(email)) return Response::json(200, {{"success", true}});

  const std::string code = randomDigits(6);
  {
    auto lock = db_.lock();
    // Old expired rows of any address are pruned on each send.
    db_.prepare("DELETE FROM email_codes WHERE expires_at <= ?").with(nowMs()).run();
    auto s = db_.prepare(
        "INSERT INTO email_codes(email, purpose, code_hash, expires_at, attempts) VALUES(?,?,?,?,0) "
        "ON CONFLICT(email, purpose) DO UPDATE SET code_hash = excluded.code_hash, "
        "expires_at = excluded.expires_at, attempts = 0");
    // The cast to int64_t keeps otpSec * 1000 from overflowing int.
    s.with(email, type, codeHash(email, type, code), nowMs() + int64_t(config_.otpSec) * 1000).run();
  }
  // Integer division: 600 s reads as 10 minutes, and 90 s as 1.
  const std::string minutes = std::to_string(config_.otpSec / 60);
  const bool reset = type == "forget-password";
  try {
    mailer_.send(email, reset ? "Your Norvela password reset code" : "Your Norvela sign-in code",
                 std::string(reset ? "Your code to choose a new Norvela password is " : "Your Norvela sign-in code is ") +
                     code + ".\n\nIt works for " + minutes +
                     " minutes. If you didn’t ask for it, you can ignore this email.\n");
  } catch (const std::exception& e) {
    std::cerr << "mail: could not send a " << type << " code: " << e.what() << std::endl;
    auto lock = db_.lock();
    db_.prepare("DELETE FROM email_codes WHERE email = ? AND purpose = ?").with(email, type).run();
    throw HttpError(502, "We couldn’t send the email right now. Please try again, or resend in a minute.");
  }
  return Response::json(200, {{"success", true}});
}

// Runs under the lock in one transaction. An expired code is deleted and refused. A wrong code
// raises attempts: a stored 3 becomes 4, and at a stored 4 the next miss reaches 5 and deletes the
// row. A right code is deleted and the email returned.
std::string App::checkEmailCode(const std::string& email, const std::string& purpose, const std::string& code) {
  auto lock = db_.lock();
  Db::Tx tx(db_);
  std::string stored;
  int64_t expires = 0, attempts = 0;
  {
    auto s = db_.prepare("SELECT code_hash, expires_at, attempts FROM email_codes WHERE email = ? AND purpose = ?");
    s.with(email, purpose);
    if (!s.step()) throw HttpError(401, "OTP expired. Please send a new code.");
    stored = s.text(0);
    expires = s.i64(1);
    attempts = s.i64(2);
  }
  auto drop = [&] {
    db_.prepare("DELETE FROM email_codes WHERE email = ? AND purpose = ?").with(email, purpose).run();
  };
  if (expires <= nowMs()) {
    drop();
    tx.commit();
    throw HttpError(401, "OTP expired. Please send a new code.");
  }
  // Compares hashes, so the stored value is never the code itself.
  if (!constantTimeEqual(stored, codeHash(email, purpose, code))) {
    if (attempts + 1 >= kMaxCodeAttempts) {
      drop();
      tx.commit();
      throw HttpError(401, "Too many attempts. Please send a new code.");
    }
    db_.prepare("UPDATE email_codes SET attempts = attempts + 1 WHERE email = ? AND purpose = ?").with(email, purpose).run();
    tx.commit();
    throw HttpError(401, "Invalid OTP.");
  }
  drop();  // a code works once
  tx.commit();
  return email;
}

// The verified address signs in, and an unknown one gets a new account named after its local part,
// with no password.
Response App::signInOtp(const Request& req) {
  limit(signInLimit_, req.remote);
  auto body = parseBody(req.body);
  const std::string email = normalEmail(body);
  const std::string code = needString(body, "otp", 16, true);
  if (!mailer_.enabled()) throw HttpError(503, "Sign-in by email is not set up on this server.");
  checkEmailCode(email, "sign-in", code);
  // A code proves the address, so a new address gets its account here.
  auto user = userByEmail(email);
  if (!user) {
    try {
      user = createUser(email, localPart(email), std::nullopt);
    } catch (const HttpError&) {
      user = userByEmail(email);  // made by a request running beside this one
    }
  }
  if (!user) throw HttpError(500, "Sign-in did not complete. Please try again.");
  return signInAnswer(*user);
}

Response App::resetPassword(const Request& req) {
  limit(signInLimit_, req.remote);
  auto body = parseBody(req.body);
  const std::string email = normalEmail(body);
  const std::string code = needString(body, "otp", 16, true);
  const std::string password = needPassword(body);
  if (!mailer_.enabled()) throw HttpError(503, "Sign-in by email is not set up on this server.");
  checkEmailCode(email, "forget-password", code);
  auto user = userByEmail(email);
  // An account deleted after its code was checked gets the same answer as a wrong code.
  if (!user) throw HttpError(401, "Invalid OTP.");
  // Hashed before taking the lock, so the slow hash does not hold up the database.
  const std::string hash = hashPassword(password);
  {
    auto lock = db_.lock();
    Db::Tx tx(db_);
    db_.prepare("UPDATE users SET password_hash = ? WHERE id = ?").with(hash, user->id).run();
    // A new password ends every session that the old one opened.
    db_.prepare("DELETE FROM sessions WHERE user_id = ?").with(user->id).run();
    // Codes not yet claimed would open new sessions on the old password's authority.
    db_.prepare("DELETE FROM pair_codes WHERE user_id = ?").with(user->id).run();
    db_.prepare("DELETE FROM handoff_codes WHERE user_id = ?").with(user->id).run();
    tx.commit();
  }
  // Only after the commit: open connections of this user are told to end.
  hub_.revokeUser(user->id);
  return Response::json(200, {{"success", true}});
}

// Verifies the provider's token. It looks the identity up by provider and subject first, then by
// email, creating an account if none exists, and links the identity to it.
Response App::signInSocial(const Request& req) {
  limit(signInLimit_, req.remote);
  auto body = parseBody(req.body);
  const std::string provider = needString(body, "provider", 16);
  IdTokenVerifier* v = provider == "google" ? &google_ : provider == "apple" ? &apple_ : nullptr;
  if (!v) throw HttpError(400, "\"provider\" must be \"google\" or \"apple\".");
  if (!v->enabled())
    throw HttpError(400, std::string(provider == "google" ? "Google" : "Apple") + " sign-in is not set up on this server.");
  auto it = body.find("idToken");
  if (it == body.end() || !it->is_object()) throw HttpError(400, "\"idToken\" must be an object with a \"token\".");
  const std::string token = needString(*it, "token", 16384);
  IdClaims claims = v->verify(token);

  std::optional<User> user;
  {
    auto lock = db_.lock();
    auto s = db_.prepare(
        "SELECT u.id, u.email, u.name FROM identities i JOIN users u ON u.id = i.user_id "
        "WHERE i.provider = ? AND i.subject = ?");
    s.with(provider, claims.subject);
    if (s.step()) user = User{s.text(0), s.text(1), s.text(2)};
  }
  if (!user) {
    if (claims.email.empty()) throw HttpError(400, "The provider did not share an email address.");
    nlohmann::json e = {{"email", claims.email}};
    // The provider's address is normalised the same way, so an address it accepts can still be
    // refused with 400.
    const std::string email = normalEmail(e);
    user = userByEmail(email);
    // Joining an existing account needs an address the provider has checked.
    if (user && !claims.emailVerified)
      throw HttpError(409, "An account with that email already exists. Sign in with your password.");
    if (!user) user = createUser(email, cleanName(claims.name, email), std::nullopt);
    auto lock = db_.lock();
    // OR IGNORE makes a second link of the same identity, say from a concurrent request, a no-op.
    db_.prepare("INSERT OR IGNORE INTO identities(provider, subject, user_id) VALUES(?,?,?)")
        .with(provider, claims.subject, user->id)
        .run();
  }
  return signInAnswer(*user);
}

// Always answers success, even with no token or an unknown one. A token over 256 bytes is ignored.
// Otherwise the session and the pair and handoff codes it made are deleted in one transaction, and
// then its live connections are revoked.
Response App::signOut(const Request& req) {
  const std::string token = bearer(req.authorization);
  if (!token.empty() && token.size() <= 256) {
    const std::string hash = tokenHash(token);
    {
      auto lock = db_.lock();
      Db::Tx tx(db_);
      db_.prepare("DELETE FROM sessions WHERE token_hash = ?").with(hash).run();
      // The codes this session made end with it.
      db_.prepare("DELETE FROM pair_codes WHERE session_hash = ?").with(hash).run();
      db_.prepare("DELETE FROM handoff_codes WHERE session_hash = ?").with(hash).run();
      tx.commit();
    }
    hub_.revokeSession(hash);
  }
  return Response::json(200, {{"success", true}});
}

Response App::session(const Request& req) {
  auto ctx = requireAuth(req);
  return Response::json(200, {{"user", ctx.user.toJson()}});
}

}  // namespace norvela
