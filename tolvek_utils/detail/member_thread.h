// Starting an object's own thread so that its handle is stored before the thread runs any code
// of the object's user.
#ifndef TOLVEK_UTILS_DETAIL_MEMBER_THREAD_H
#define TOLVEK_UTILS_DETAIL_MEMBER_THREAD_H

#include <future>
#include <thread>
#include <utility>

namespace tolvek_utils {
namespace detail {

// Starts body on a new thread held in handle, which must not hold a running thread. The new
// thread waits until the handle is stored: user code that it runs (a handler that stops its
// server, a callback that disconnects its receiver) reads the handle only after that write, and
// finds its own thread id in it.
template <typename Body>
void start_member_thread(std::thread& handle, Body body) {
  std::promise<void> stored;
  std::future<void> handle_ready = stored.get_future();
  handle = std::thread([body = std::move(body), handle_ready = std::move(handle_ready)]() mutable {
    handle_ready.wait();
    body();
  });
  stored.set_value();
}

}  // namespace detail
}  // namespace tolvek_utils

#endif
