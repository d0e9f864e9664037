// The lock that keeps one window per data folder, and the knock that brings it forward.
#include "instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace norvela {
namespace {

constexpr const char* kLockName = "norvela.lock";
constexpr char kKnock = 'r', kAnswer = 'k';
// A holder that is still starting may not listen yet; one that doesn't answer by then is hung.
constexpr auto kKnockFor = std::chrono::seconds(10);
constexpr guint kAnswerWithinS = 5;

// The knock's address: an abstract socket (no file to leave behind, no path length to mind)
// named after this user and the folder.
GSocketAddress* knock_address(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(folder, ec);
  const std::string key = std::to_string(getuid()) + ":" + (ec ? folder : canonical).string();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.c_str(), -1);
  const std::string name = std::string("norvela-window-") + digest;
  g_free(digest);
  return g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
}

// Anyone on the machine can reach an abstract socket: only this user's processes count.
bool same_user(GSocket* socket) {
  GCredentials* peer = g_socket_get_credentials(socket, nullptr);
  if (!peer) return false;
  const bool same = g_credentials_get_unix_user(peer, nullptr) == getuid();
  g_object_unref(peer);
  return same;
}

bool knock_once(GSocketAddress* address) {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  if (!socket) return false;
  g_socket_set_timeout(socket, kAnswerWithinS);
  char answer = 0;
  const bool answered = g_socket_connect(socket, address, nullptr, nullptr) && same_user(socket) &&
                        g_socket_send(socket, &kKnock, 1, nullptr, nullptr) == 1 &&
                        g_socket_receive(socket, &answer, 1, nullptr, nullptr) == 1 && answer == kAnswer;
  g_object_unref(socket);
  return answered;
}

gboolean on_knock(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  if (!same_user(socket)) return TRUE;
  std::fprintf(stderr, "another start asked for this window; bringing it to the front\n");
  (*static_cast<std::function<void()>*>(data))();
  // The answer is one byte into an empty socket: it doesn't block the loop.
  (void)g_socket_send(socket, &kAnswer, 1, nullptr, nullptr);
  return TRUE;
}

}  // namespace

Outcome<WindowClaim> claim_data_folder(const std::filesystem::path& folder) {
  using R = Outcome<WindowClaim>;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return R::fail("can’t make the data folder " + folder.string() + ": " + ec.message());
  const auto lock = folder / kLockName;
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return R::fail("can’t open " + lock.string() + ": " + std::strerror(errno));
  GSocketAddress* address = knock_address(folder);
  const auto until = std::chrono::steady_clock::now() + kKnockFor;
  WindowClaim claim = WindowClaim::Running;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      claim = WindowClaim::First;  // held through `fd` until the process ends
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int why = errno;
      close(fd);
      g_object_unref(address);
      return R::fail("can’t lock " + lock.string() + ": " + std::strerror(why));
    }
    if (knock_once(address)) {
      claim = WindowClaim::Raised;
      break;
    }
    // The holder may have ended meanwhile (the lock is then free) or not listen yet.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (claim != WindowClaim::First) close(fd);
  g_object_unref(address);
  return R::ok(claim);
}

void answer_knocks(const std::filesystem::path& folder, std::function<void()> raise) {
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = knock_address(folder);
  GError* err = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err)) {
    // The lock still keeps a second window out; later starts only can't bring this one forward.
    std::fprintf(stderr, "a second start won’t be able to bring this window forward: %s\n", err->message);
    g_clear_error(&err);
    g_object_unref(service);
  } else {
    // Lives as long as the process.
    g_signal_connect_data(
        service, "incoming", G_CALLBACK(on_knock), new std::function<void()>(std::move(raise)),
        [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    g_socket_service_start(service);
  }
  g_object_unref(address);
}

}  // namespace norvela
