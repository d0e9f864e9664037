// The relay WebSocket session: reads a socket's frames into its account's room, writes what others send.
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <mutex>
#include <vector>

#include "net_internal.hpp"

namespace norvela {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr size_t kMaxFrame = 8u << 20;  // a desk's full script list travels in one frame

class RelaySession : public RelayPeer, public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(beast::tcp_stream&& stream, App& app, AuthContext ctx, std::string device)
      : ws_(std::move(stream)), app_(app), ctx_(std::move(ctx)), device_(std::move(device)) {}

  void start(http::request<http::string_body> req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(15);
    // Idle sockets get a ping after half of this, and are dropped when it goes unanswered.
    t.idle_timeout = std::chrono::seconds(app_.config().wsIdleSec);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(kMaxFrame);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "norvela-server"); }));
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->room_ = self->app_.hub().join(self->ctx_.user.id, self->ctx_.tokenHash, self);
      self->joined_ = true;
      if (self->closed_) return self->finish();
      self->read();
    });
  }

  // Called from any thread. Frames gather in the inbox; one hop to this socket's strand takes
  // all that arrived meanwhile, rather than one hop per frame.
  void deliver(std::shared_ptr<const std::string> frame) override {
    {
      std::lock_guard<std::mutex> g(inboxM_);
      inbox_.push_back(std::move(frame));
      if (inboxTaken_) return;
      inboxTaken_ = true;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->takeInbox(); });
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->leave();
      self->ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "signed out"),
                            [self](beast::error_code) { self->drop(); });
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      if (self->ws_.got_text()) {
        auto frame = std::make_shared<const std::string>(beast::buffers_to_string(self->buffer_.data()));
        if (self->room_) self->room_->broadcast(self.get(), frame);
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void takeInbox() {
    std::vector<std::shared_ptr<const std::string>> batch;
    {
      std::lock_guard<std::mutex> g(inboxM_);
      batch.swap(inbox_);
      inboxTaken_ = false;
    }
    if (closed_) return;
    for (auto& frame : batch) {
      if (queuedBytes_ + frame->size() > app_.config().wsQueueBytes) {
        // This reader is too far behind; drop it rather than hold frames for it. It reconnects.
        return drop();
      }
      queuedBytes_ += frame->size();
      queue_.push_back(std::move(frame));
    }
    if (!writing_ && !queue_.empty()) writeNext();
  }

  void writeNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (self->queue_.empty() || self->closed_) self->writing_ = false;
      else self->writeNext();
    });
  }

  void leave() {
    if (joined_) {
      joined_ = false;
      app_.hub().leave(ctx_.user.id, this);
      room_.reset();
    }
  }

  void finish() {
    closed_ = true;
    leave();
    queue_.clear();
    queuedBytes_ = 0;
  }

  void drop() {
    finish();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  App& app_;
  AuthContext ctx_;
  std::string device_;
  std::shared_ptr<RelayRoom> room_;
  std::mutex inboxM_;
  std::vector<std::shared_ptr<const std::string>> inbox_;
  bool inboxTaken_ = false;  // a takeInbox is on its way
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false, closed_ = false, joined_ = false;
};

}  // namespace

void startRelaySession(beast::tcp_stream stream, http::request<http::string_body> req, App& app, AuthContext ctx,
                       std::string device) {
  std::make_shared<RelaySession>(std::move(stream), app, std::move(ctx), std::move(device))->start(std::move(req));
}

}  // namespace norvela
