#include "page_watch.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "norvela/shell/shell.hpp"

namespace norvela::shell::gtk {
namespace {

// The app's entry page with the mark that makes the page say it was restarted.
constexpr std::string_view kRestartedPath = "/?restarted=1";
constexpr guint kUnresponsiveOfferS = 10;
// A page that ends again this soon after coming back is loaded after a pause, not in a tight loop.
constexpr gint64 kQuickRestartUs = 10 * G_USEC_PER_SEC;
constexpr guint kRestartPauseS = 5;
// A page process killed or stuck before it has told WebKit it is there is never reported
// as ended: without a start by then it is ended and the app loaded again.
constexpr guint kStartPatienceS = 20;
constexpr guint kLongestStartPatienceS = 160;

void stop_source(guint& id) {
  if (id) g_source_remove(std::exchange(id, 0));
}

}  // namespace

PageWatch::PageWatch(WebKitWebView* view, GtkWindow* window, std::string product_name)
    : view_(view), window_(window), product_name_(std::move(product_name)), start_patience_s_(kStartPatienceS) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
}

PageWatch::~PageWatch() {
  stop();
}

void PageWatch::stop() {
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  stop_source(start_wait_);
  stop_source(unresponsive_wait_);
  stop_source(reload_wait_);
  // The offer goes with its window.
  if (restart_offer_) g_signal_handlers_disconnect_by_data(std::exchange(restart_offer_, nullptr), this);
  view_ = nullptr;
}

void PageWatch::load(const std::string& uri) {
  if (!view_) return;
  webkit_web_view_load_uri(view_, uri.c_str());
  stop_source(start_wait_);
  start_wait_ = g_timeout_add_seconds(start_patience_s_, never_started, this);
}

void PageWatch::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<PageWatch*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  stop_source(w->start_wait_);
  w->start_patience_s_ = kStartPatienceS;
}

gboolean PageWatch::never_started(gpointer self) {
  auto* w = static_cast<PageWatch*>(self);
  w->start_wait_ = 0;
  std::fprintf(stderr, "the page hadn’t started after %u s; ending its process\n", w->start_patience_s_);
  w->start_patience_s_ = std::min(w->start_patience_s_ * 2, kLongestStartPatienceS);
  // Ending it is reported as an end, which loads the app again.
  webkit_web_view_terminate_web_process(w->view_);
  return G_SOURCE_REMOVE;
}

void PageWatch::reload_app() {
  last_restart_us_ = g_get_monotonic_time();
  load(std::string(kAppOrigin) + std::string(kRestartedPath));
}

void PageWatch::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<PageWatch*>(self);
  stop_source(w->unresponsive_wait_);
  stop_source(w->start_wait_);
  w->close_offer();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  std::fprintf(stderr, "the page's process %s; loading the app again\n", why);
  if (w->reload_wait_) return;
  if (w->last_restart_us_ && g_get_monotonic_time() - w->last_restart_us_ < kQuickRestartUs) {
    w->reload_wait_ = g_timeout_add_seconds(
        kRestartPauseS,
        +[](gpointer d) -> gboolean {
          auto* pw = static_cast<PageWatch*>(d);
          pw->reload_wait_ = 0;
          pw->reload_app();
          return G_SOURCE_REMOVE;
        },
        w);
    return;
  }
  w->reload_app();
}

void PageWatch::wait_for_answer() {
  if (!unresponsive_wait_ && !restart_offer_)
    unresponsive_wait_ = g_timeout_add_seconds(kUnresponsiveOfferS, offer_restart, this);
}

// A page that hasn't answered for a while may be stuck for good: the user chooses between
// waiting and a restart, which ends its process (the app is then loaded again).
gboolean PageWatch::offer_restart(gpointer self) {
  auto* w = static_cast<PageWatch*>(self);
  w->unresponsive_wait_ = 0;
  if (webkit_web_view_get_is_web_process_responsive(w->view_)) return G_SOURCE_REMOVE;
  GtkWidget* offer = gtk_message_dialog_new(w->window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_NONE, "The page isn’t responding.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(offer), "Restart it to carry on; your takes are safe.");
  gtk_dialog_add_buttons(GTK_DIALOG(offer), "Wait", GTK_RESPONSE_CANCEL, "Restart the page", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(offer), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(offer), w->product_name_.c_str());
  g_signal_connect(offer, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer d) {
                     auto* pw = static_cast<PageWatch*>(d);
                     pw->restart_offer_ = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       webkit_web_view_terminate_web_process(pw->view_);
                     } else if (!webkit_web_view_get_is_web_process_responsive(pw->view_)) {
                       pw->wait_for_answer();
                     }
                   }),
                   w);
  w->restart_offer_ = offer;
  gtk_widget_show(offer);
  return G_SOURCE_REMOVE;
}

void PageWatch::on_responsive_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<PageWatch*>(self);
  if (!webkit_web_view_get_is_web_process_responsive(w->view_)) return w->wait_for_answer();
  stop_source(w->unresponsive_wait_);
  w->close_offer();
}

void PageWatch::close_offer() {
  if (restart_offer_) gtk_widget_destroy(std::exchange(restart_offer_, nullptr));
}

}  // namespace norvela::shell::gtk
