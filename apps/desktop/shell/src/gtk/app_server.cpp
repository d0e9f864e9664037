/*
 * Runs a loopback HTTP server that answers GET and HEAD requests only for the app's own host,
 * serving entries of an asset table. Each accepted request is paused, its asset is produced by
 * serve_asset on a GTask worker thread, and the completion callback, back on the main context,
 * fills in status, type and body and unpauses it. A Job carries the message reference, request
 * path and result between the two steps, and a "disconnected" handler sets its gone flag so a
 * client that left gets no reply. The table given to start must outlive the server; stop, also run
 * by the destructor, closes the listener.
 */
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstring>

#include "norvela/shell/gtk.hpp"

namespace norvela::shell::gtk {
namespace {

struct Job {
  // Taken in handle and dropped in expanded, whether or not a reply was sent.
  SoupServerMessage* msg = nullptr;  // owned reference
  const AssetTable* table = nullptr;
  std::string request_path;
  ServedAsset served;
  bool gone = false;  // the client went away while the file was being expanded
  // Id of the "disconnected" handler, removed in expanded just before the reply is written.
  gulong disconnect_id = 0;
};

// SOUP_MEMORY_COPY copies the text, so a literal or a temporary buffer may be passed.
void refuse(SoupServerMessage* msg, guint status, const char* text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text, std::strlen(text));
}

// Runs on a worker thread: only job->served is written, the table is only read, and the boolean
// result just marks completion.
void expand_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<Job*>(data);
  job->served = serve_asset(*job->table, job->request_path);
  g_task_return_boolean(task, TRUE);
}

// If the client left, no reply is written, but the message reference and the Job are still
// released.
void expanded(GObject*, GAsyncResult*, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (!job->gone) {
    g_signal_handler_disconnect(job->msg, job->disconnect_id);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(job->msg);
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
    soup_server_message_set_status(job->msg, static_cast<guint>(job->served.status), nullptr);
    // The body vector moves to the heap and its buffer is handed to GBytes, whose free function
    // deletes it, so the bytes aren't copied and live as long as libsoup holds them.
    auto* body = new std::vector<std::uint8_t>(std::move(job->served.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    soup_message_headers_replace(headers, "Content-Type", job->served.content_type.c_str());
    soup_message_body_append_bytes(soup_server_message_get_response_body(job->msg), bytes);
    g_bytes_unref(bytes);
    // Resumes the message paused in handle, so libsoup sends the reply.
    soup_server_message_unpause(job->msg);
  }
  g_object_unref(job->msg);
  delete job;
}

void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  const auto* table = static_cast<const AssetTable*>(data);
  const char* method = soup_server_message_get_method(msg);
  // Any other method gets 405 along with an Allow header.
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
    refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Only GET and HEAD are answered here.\n");
    return;
  }
  // Proxied requests carry the full address; direct ones name the host in their Host header.
  // Either way only the app's own host is answered.
  GUri* uri = soup_server_message_get_uri(msg);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const char* scheme = uri ? g_uri_get_scheme(uri) : nullptr;
  int port = uri ? g_uri_get_port(uri) : -1;
  // Host and scheme compare without regard to case, and a port of -1 means none was given. So the
  // app host with port 80 or with no port passes, while https or any other port gets 403.
  bool ours = host && scheme && g_ascii_strcasecmp(host, std::string(kAppHost).c_str()) == 0 &&
              g_ascii_strcasecmp(scheme, "http") == 0 && (port == -1 || port == 80);
  if (!ours) {
    refuse(msg, SOUP_STATUS_FORBIDDEN, "This server answers only Norvela's own pages.\n");
    return;
  }
  std::string path = g_uri_get_path(uri);
  // The query stays on the path, so serve_asset sees, for example, "/a.js?v=2".
  if (const char* query = g_uri_get_query(uri)) path += std::string("?") + query;

  auto* job = new Job{};
  // An own reference keeps the message alive until expanded runs.
  job->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  job->table = table;
  job->request_path = std::move(path);
  job->disconnect_id = g_signal_connect(msg, "disconnected",
                                        G_CALLBACK(+[](SoupServerMessage*, gpointer j) { static_cast<Job*>(j)->gone = true; }),
                                        job);
  // Paused before the task starts, so the request isn't answered when handle returns.
  soup_server_message_pause(msg);
  // Expanding a large file takes a while: keep it off the window's thread.
  GTask* task = g_task_new(nullptr, nullptr, expanded, job);
  // No destroy notify is given: the Job is deleted only in expanded.
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, expand_in_thread);
  // The running task keeps itself alive; this drops only the local reference.
  g_object_unref(task);
}

}  // namespace

AppServer::~AppServer() { stop(); }

// Port 0 lets the system pick a free port on IPv4 loopback, and the port is read back from the
// first listening URI. table_ is set even when listening fails. When the port reads back as 0,
// server_ is already set, so stop still releases it.
Outcome<void> AppServer::start(const AssetTable* table) {
  table_ = table;
  SoupServer* server = soup_server_new("server-header", nullptr, nullptr);
  soup_server_add_handler(server, nullptr, handle, const_cast<AssetTable*>(table), nullptr);
  GError* err = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    std::string text = std::string("app server: ") + (err ? err->message : "cannot listen");
    g_clear_error(&err);
    g_object_unref(server);
    return Outcome<void>::fail(text);
  }
  GSList* uris = soup_server_get_uris(server);
  port_ = uris ? static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  server_ = server;
  if (port_ == 0) return Outcome<void>::fail("app server: no port to listen on");
  return Outcome<void>::ok();
}

// Does nothing if the server was never started or is already stopped; otherwise it closes the
// listeners, drops the server and resets the port to 0.
void AppServer::stop() {
  if (!server_) return;
  soup_server_disconnect(static_cast<SoupServer*>(server_));
  g_object_unref(static_cast<SoupServer*>(server_));
  server_ = nullptr;
  port_ = 0;
}

}  // namespace norvela::shell::gtk
