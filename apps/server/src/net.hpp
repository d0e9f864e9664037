#pragma once
#include <cstdint>
#include <memory>

namespace norvela {

class App;

// HTTP/1.1 and the relay WebSocket on one port.
class Server {
 public:
  explicit Server(App& app);
  ~Server();
  uint16_t listen();  // binds and listens; the bound port
  void run();         // serves until stop() or SIGINT/SIGTERM
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvela
