// Feedback and error reports from the page.
#include "app.hpp"
#include "crypto.hpp"

namespace norvela {

namespace {
// report() deletes every row whose id is at least this far below the largest id, so at most this
// many of the newest reports remain. With MAX(id) = 60000 it deletes ids 1 to 10000.
constexpr int64_t kKeepReports = 50000;

}  // namespace

// Rate-limited per client address before the body is read. Sign-in is optional, so anonymous
// feedback is stored with a NULL user_id.
Response App::feedback(const Request& req) {
  limit(feedbackLimit_, req.remote);
  auto ctx = optionalAuth(req);
  auto body = parseBody(req.body);
  // A message of only whitespace trims to empty and is refused with 400.
  const std::string message = trimSpace(needString(body, "message", 20000, true));
  if (message.empty()) throw HttpError(400, "Please write something first.");
  auto email = optString(body, "email", 320);
  if (email) email = trimSpace(*email);
  // A blank email is stored as NULL rather than as an empty text.
  if (email && email->empty()) email.reset();
  const std::string path = optString(body, "path", 2000).value_or("");
  const std::string device = optString(body, "device", 500).value_or("");
  const std::string version = optString(body, "appVersion", 64).value_or("");
  auto lock = db_.lock();
  db_.prepare("INSERT INTO feedback(user_id, email, message, path, device, app_version, at) VALUES(?,?,?,?,?,?,?)")
      .with(ctx ? std::optional<std::string>(ctx->user.id) : std::nullopt, email, message, path, device, version,
            nowMs())
      .run();
  return Response::json(200, {{"success", true}});
}

// Needs no sign-in. A message of up to 4000 characters is accepted but only its first 1000 are
// kept, cut on UTF-8 boundaries.
Response App::report(const Request& req) {
  limit(reportLimit_, req.remote);
  auto body = parseBody(req.body);
  const std::string message = cutUtf8(needString(body, "message", 4000, true), 1000);
  auto stack = optString(body, "stack", 12000);
  const std::string path = optString(body, "path", 2000).value_or("");
  const std::string version = optString(body, "appVersion", 64).value_or("");
  auto lock = db_.lock();
  // The insert and the trim run under the same lock, so the trim always sees the newest id.
  db_.prepare("INSERT INTO reports(message, stack, path, app_version, at) VALUES(?,?,?,?,?)")
      .with(message, stack, path, version, nowMs())
      .run();
  // Only the newest reports are worth keeping; the table must not grow without end.
  db_.prepare("DELETE FROM reports WHERE id <= (SELECT MAX(id) FROM reports) - ?").with(kKeepReports).run();
  return Response::json(200, {{"success", true}});
}

}  // namespace norvela
