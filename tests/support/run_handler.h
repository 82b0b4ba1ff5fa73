// Runs a route handler to its reply on an event loop of its own, as a connection awaits it.
#pragma once

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/handler.h"
#include "http/reply.h"
#include "http/request.h"

namespace testing_support {

inline http::Reply runHandler(const http::Handler& handler, const http::Request& request) {
  boost::asio::io_context io;
  std::future<http::Reply> reply = boost::asio::co_spawn(io, handler.reply(request), boost::asio::use_future);
  io.run();
  return reply.get();
}

}  // namespace testing_support
