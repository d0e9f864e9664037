// The relay's bookkeeping: who is in which account's room, and passing a frame around a room.
#include "relay.hpp"

#include <algorithm>

namespace norvela {

size_t RelayRoom::broadcast(const RelayPeer* from, const std::shared_ptr<const std::string>& frame) {
  size_t n = 0;
  std::lock_guard<std::mutex> g(m_);
  // Delivery only queues (it never waits on a socket), so it may run under the room's lock.
  for (auto& e : peers_) {
    if (e.raw == from) continue;
    if (auto p = e.peer.lock()) {
      p->deliver(frame);
      ++n;
    }
  }
  return n;
}

std::shared_ptr<RelayRoom> RelayHub::join(const std::string& userId, const std::string& tokenHash,
                                          const std::shared_ptr<RelayPeer>& peer) {
  std::lock_guard<std::mutex> g(m_);
  auto& room = rooms_[userId];
  if (!room) room = std::make_shared<RelayRoom>();
  std::lock_guard<std::mutex> r(room->m_);
  room->peers_.push_back(RelayRoom::Entry{peer, peer.get(), tokenHash});
  return room;
}

void RelayHub::leave(const std::string& userId, const RelayPeer* peer) {
  std::lock_guard<std::mutex> g(m_);
  auto it = rooms_.find(userId);
  if (it == rooms_.end()) return;
  auto& room = *it->second;
  std::lock_guard<std::mutex> r(room.m_);
  auto& v = room.peers_;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const RelayRoom::Entry& e) { return e.raw == peer; }), v.end());
  // A socket still holding the emptied room sends into nothing; a new socket gets a new room.
  if (v.empty()) rooms_.erase(it);
}

size_t RelayHub::broadcast(const std::string& userId, const RelayPeer* from, std::shared_ptr<const std::string> frame) {
  std::shared_ptr<RelayRoom> room;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = rooms_.find(userId);
    if (it == rooms_.end()) return 0;
    room = it->second;
  }
  return room->broadcast(from, frame);
}

void RelayHub::revokeSession(const std::string& tokenHash) {
  std::vector<std::shared_ptr<RelayPeer>> doomed;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [_, room] : rooms_) {
      std::lock_guard<std::mutex> r(room->m_);
      for (auto& e : room->peers_)
        if (e.tokenHash == tokenHash)
          if (auto p = e.peer.lock()) doomed.push_back(std::move(p));
    }
  }
  for (auto& p : doomed) p->shutdown();
}

void RelayHub::revokeUser(const std::string& userId) {
  std::vector<std::shared_ptr<RelayPeer>> doomed;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = rooms_.find(userId);
    if (it == rooms_.end()) return;
    std::lock_guard<std::mutex> r(it->second->m_);
    for (auto& e : it->second->peers_)
      if (auto p = e.peer.lock()) doomed.push_back(std::move(p));
  }
  for (auto& p : doomed) p->shutdown();
}

size_t RelayHub::size() {
  std::lock_guard<std::mutex> g(m_);
  size_t n = 0;
  for (auto& [_, room] : rooms_) {
    std::lock_guard<std::mutex> r(room->m_);
    n += room->peers_.size();
  }
  return n;
}

}  // namespace norvela
