// The relay's bookkeeping: open link sockets grouped by account.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvela {

// One open relay socket as the hub sees it; the network layer implements it.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  // Queue a text frame; must not block.
  virtual void deliver(std::shared_ptr<const std::string> frame) = 0;
  // Close the socket (its session was revoked).
  virtual void shutdown() = 0;
};

// One account's open sockets. A socket keeps its room, so passing a frame on touches only
// this account's lock, never the hub's.
class RelayRoom {
 public:
  // Delivers to every other socket of the account; returns how many got it.
  size_t broadcast(const RelayPeer* from, const std::shared_ptr<const std::string>& frame);

 private:
  friend class RelayHub;
  struct Entry {
    std::weak_ptr<RelayPeer> peer;
    const RelayPeer* raw;
    std::string tokenHash;
  };
  std::mutex m_;
  std::vector<Entry> peers_;
};

// Open relay sockets by account: a frame goes to the sender's account only.
class RelayHub {
 public:
  // The room the socket joined; the socket sends through it until it leaves.
  std::shared_ptr<RelayRoom> join(const std::string& userId, const std::string& tokenHash,
                                  const std::shared_ptr<RelayPeer>& peer);
  void leave(const std::string& userId, const RelayPeer* peer);
  size_t broadcast(const std::string& userId, const RelayPeer* from, std::shared_ptr<const std::string> frame);
  // Closes every socket opened with this session.
  void revokeSession(const std::string& tokenHash);
  void revokeUser(const std::string& userId);
  size_t size();

 private:
  std::mutex m_;
  std::unordered_map<std::string, std::shared_ptr<RelayRoom>> rooms_;
};

}  // namespace norvela
