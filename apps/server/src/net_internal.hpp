#pragma once
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app.hpp"

namespace norvela {

// Takes over an upgraded connection as a relay socket of the signed-in account.
void startRelaySession(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> req,
                       App& app, AuthContext ctx, std::string device);

}  // namespace norvela
