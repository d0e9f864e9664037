/*
 * Starts the server: global crypto and libcurl setup, configuration, the App and its Server; it
 * binds, tells the App the bound port, prints the listening line and blocks in run until stopped.
 * Any exception on the way is printed and the process exits with 1.
 */
#include <curl/curl.h>

#include <iostream>

#include "app.hpp"
#include "crypto.hpp"
#include "net.hpp"

int main() {
  try {
    norvela::cryptoInit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    norvela::Config config = norvela::loadConfig();
    norvela::App app(config);
    norvela::Server server(app);
    const uint16_t port = server.listen();
    app.setListenPort(port);
    // IPv6 literals contain ':' and need brackets in a URL, so ::1 prints as [::1].
    std::string host = config.listenHost.find(':') != std::string::npos ? "[" + config.listenHost + "]" : config.listenHost;
    // Tests and scripts wait for this line.
    std::cout << "listening on http://" << host << ":" << port << std::endl;
    server.run();
    std::cerr << "stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "norvela-server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
