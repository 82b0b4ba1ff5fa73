// The socket reads and writes of one I/O thread, handed to the kernel through an io_uring: what
// the thread's connections queue while its event loop is busy goes in with one system call, and
// the completions come back through the thread's asio context (its reactor watches the ring's
// descriptor). On a loaded thread that replaces a system call per read and per write, the most
// expensive part of a small request, with one per turn of the loop.
//
// Everything but the destructor happens on the context's thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list_hook.hpp>

namespace engine {

class IoRing {
 public:
  // An operation in flight. Exactly one of complete() and abandon() is called, once.
  class Operation
      : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    // On the context's thread, with the bytes moved or -errno.
    virtual void complete(int result) noexcept = 0;
    // The ring is being destroyed and the kernel is done with the operation (it was cancelled or
    // finished): whatever waits for it must be destroyed now, without running.
    virtual void abandon() noexcept = 0;

   protected:
    Operation() = default;
    ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
  };

  // A ring for `context`, or null where the system offers none that polls sockets itself (a
  // kernel before 5.7, or one that forbids io_uring): the connections then use the thread's epoll
  // set. With `yieldBeforeSleep`, a turn that ran completions yields the core once before the
  // thread sleeps.
  static std::unique_ptr<IoRing> open(boost::asio::io_context& context, bool yieldBeforeSleep = true) noexcept;

  // Call it once the context has stopped for good (it never runs again) and before it is
  // destroyed: cancels what is in flight, waits until the kernel has let go of every buffer,
  // then abandons the operations.
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Reads at most `size` bytes from `socket` into `data`; 0 is the end of the stream. `data`
  // and `operation` must stay until the operation completes.
  void receive(int socket, void* data, std::size_t size, Operation& operation);
  // Sends what `message` describes (without SIGPIPE); it may complete with fewer bytes than it
  // holds. `message`, what it points to and `operation` must stay until the operation completes.
  void send(int socket, const msghdr& message, Operation& operation);
  // Completes once `socket` takes more bytes (or has failed): with the poll's events, or -errno.
  void waitWritable(int socket, Operation& operation);

 private:
  struct Impl;
  explicit IoRing(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
