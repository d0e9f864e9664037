#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config.hpp"

namespace norvela {

// Token buckets per key (an address or an e-mail); refills count per window evenly.
class RateLimiter {
 public:
  explicit RateLimiter(RateRule rule) : rule_(rule) {}
  bool allow(const std::string& key);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  RateRule rule_;
  std::mutex m_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point lastSweep_ = std::chrono::steady_clock::now();
};

}  // namespace norvela
