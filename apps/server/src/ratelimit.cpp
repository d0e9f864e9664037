/*
 * Token-bucket limiter per key: each key holds up to rule_.count tokens, refilled at
 * count/windowSec per second, and each allowed call takes one. All state sits behind one mutex.
 */
#include "ratelimit.hpp"

namespace norvela {

bool RateLimiter::allow(const std::string& key) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const double perSec = static_cast<double>(rule_.count) / rule_.windowSec;
  std::lock_guard<std::mutex> g(m_);
  // Full buckets carry no information; drop them now and then so the map stays small.
  if (now - lastSweep_ > std::chrono::seconds(rule_.windowSec) && buckets_.size() > 1024) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      double secs = std::chrono::duration<double>(now - it->second.at).count();
      if (it->second.tokens + secs * perSec >= rule_.count) it = buckets_.erase(it);
      else ++it;
    }
    lastSweep_ = now;
  }
  // Example: with count 5 and windowSec 60 the refill is 1/12 token per second. Five calls in a
  // row pass, the sixth is refused, and one more passes 12 seconds later.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(rule_.count), now});
  Bucket& b = it->second;
  if (!fresh) {
    double secs = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min<double>(rule_.count, b.tokens + secs * perSec);
    b.at = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace norvela
