#pragma once
// GTK 3 + WebKitGTK backend specifics, for the host tests.
#include <cstdint>
#include <string>

#include "norvela/asset_table.hpp"
#include "norvela/shell/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace norvela::shell::gtk {

// The page's origin is "http://norvela.localhost"; the web view's http proxy points at this
// server. It listens on 127.0.0.1 only, answers only the app host with GET and HEAD, serves
// the asset table by the serving rule, and refuses every other host (never an open proxy).
class AppServer {
 public:
  AppServer() = default;
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Listens on a random port of 127.0.0.1 on the calling thread's default main context.
  Outcome<void> start(const AssetTable* table);
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  void* server_ = nullptr;  // SoupServer
  const AssetTable* table_ = nullptr;
  std::uint16_t port_ = 0;
};

// The web view and the toplevel of a window made by this backend (nullptr for others).
WebKitWebView* web_view(Window& window);
GtkWindow* gtk_window(Window& window);

// Where the web view keeps the page's storage: NORVELA_DATA_DIR when set, else the user's
// data folder (XDG) under the application identifier.
std::string data_dir(const std::string& identifier);
std::string cache_dir(const std::string& identifier);

}  // namespace norvela::shell::gtk
