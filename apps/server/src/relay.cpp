#include "relay.hpp"

#include <algorithm>

namespace norvela {

void RelayHub::join(const std::string& userId, const std::string& tokenHash, const std::shared_ptr<RelayPeer>& peer) {
  std::lock_guard<std::mutex> g(m_);
  byUser_[userId].push_back(Entry{peer, peer.get(), tokenHash});
}

void RelayHub::leave(const std::string& userId, const RelayPeer* peer) {
  std::lock_guard<std::mutex> g(m_);
  auto it = byUser_.find(userId);
  if (it == byUser_.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Entry& e) { return e.raw == peer; }), v.end());
  if (v.empty()) byUser_.erase(it);
}

size_t RelayHub::broadcast(const std::string& userId, const RelayPeer* from, std::shared_ptr<const std::string> frame) {
  std::vector<std::shared_ptr<RelayPeer>> targets;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = byUser_.find(userId);
    if (it == byUser_.end()) return 0;
    for (auto& e : it->second)
      if (e.raw != from)
        if (auto p = e.peer.lock()) targets.push_back(std::move(p));
  }
  // Delivery only queues, so one slow socket cannot hold up the others.
  for (auto& t : targets) t->deliver(frame);
  return targets.size();
}

void RelayHub::revokeSession(const std::string& tokenHash) {
  std::vector<std::shared_ptr<RelayPeer>> doomed;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [_, v] : byUser_)
      for (auto& e : v)
        if (e.tokenHash == tokenHash)
          if (auto p = e.peer.lock()) doomed.push_back(std::move(p));
  }
  for (auto& p : doomed) p->shutdown();
}

void RelayHub::revokeUser(const std::string& userId) {
  std::vector<std::shared_ptr<RelayPeer>> doomed;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = byUser_.find(userId);
    if (it == byUser_.end()) return;
    for (auto& e : it->second)
      if (auto p = e.peer.lock()) doomed.push_back(std::move(p));
  }
  for (auto& p : doomed) p->shutdown();
}

size_t RelayHub::size() {
  std::lock_guard<std::mutex> g(m_);
  size_t n = 0;
  for (auto& [_, v] : byUser_) n += v.size();
  return n;
}

}  // namespace norvela
