// One accepted connection, served by one coroutine for its whole life: requests are read one
// after the other (pipelined ones wait in the buffer and are answered in order), each answered
// with one write, until the peer closes, a reply closes, or the stream fails. There are no
// time-outs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"

namespace http {

// `router` must outlive the coroutine. Socket and stream errors end the coroutine quietly;
// exceptions other than those (a handler's) propagate to the caller of co_spawn.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const Router& router);

}  // namespace http
