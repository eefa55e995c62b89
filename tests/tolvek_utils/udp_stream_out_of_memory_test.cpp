// The stream receiver when memory runs out: connect reports a receive buffer that cannot be
// allocated, instead of the receive thread ending the process. Its own allocation functions
// refuse large blocks on request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "loopback_udp.h"
#include "stdout_capture.h"
#include "tolvek_utils/udp_stream.h"

// The replacements pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Allocations of at least this many bytes fail with std::bad_alloc.
std::atomic<std::size_t> refuse_from{SIZE_MAX};
}  // namespace

void* operator new(std::size_t size) {
  if (size >= refuse_from.load()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(UDPStreamReceiver, ReceiveBufferThatCannotBeAllocatedFailsConnect) {
  test_udp::Mailbox<std::vector<double>> frames;
  tolvek_utils::UDPStreamReceiver receiver(0, 65000, 0, 20000, 5,
                                           [&](std::vector<double>& values) { frames.push(values); });
  {
    test_support::StreamCapture out;
    refuse_from.store(60000);
    const bool connected = receiver.connect();
    refuse_from.store(SIZE_MAX);
    EXPECT_FALSE(connected);
    EXPECT_EQ(out.text(), "UDPStreamReceiver: Could not allocate a receive buffer of 65000 bytes.\n");
  }
  EXPECT_FALSE(receiver.is_running());
  EXPECT_EQ(receiver.local_port(), 0u) << "no socket was opened";

  // With memory back, the same receiver connects and receives.
  test_support::StreamCapture out;
  ASSERT_TRUE(receiver.connect());
  tolvek_utils::UDPStreamSender sender("127.0.0.1", receiver.local_port());
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.send({2.5}));
  ASSERT_TRUE(frames.wait_for_count(1));
  EXPECT_EQ(frames.snapshot()[0], std::vector<double>{2.5});
  EXPECT_TRUE(receiver.disconnect());
}

}  // namespace
