// The window's page process: the app is loaded again when the process ends or never gets
// going, and a restart is offered when it has stopped answering for a while.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace norvela::shell::gtk {

class PageWatch {
 public:
  PageWatch(WebKitWebView* view, GtkWindow* window, std::string product_name);
  ~PageWatch();
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

  // Loads the address and waits for its page to start.
  void load(const std::string& uri);
  // The window is going: no more timers, dialogs or reloads.
  void stop();

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean never_started(gpointer self);
  static gboolean offer_restart(gpointer self);

  void reload_app();
  void wait_for_answer();
  void close_offer();

  WebKitWebView* view_;
  GtkWindow* window_;
  std::string product_name_;
  // Counts from a load's start to its commit; the wait doubles after each miss so a slow
  // machine still gets there.
  guint start_wait_ = 0;
  guint start_patience_s_;
  guint unresponsive_wait_ = 0;
  GtkWidget* restart_offer_ = nullptr;
  guint reload_wait_ = 0;
  gint64 last_restart_us_ = 0;
};

}  // namespace norvela::shell::gtk
