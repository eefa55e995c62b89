// The stream sender's pointer-and-count send allocates nothing and sends the same frame as the
// vector form; counted with the project's allocation counter.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "allocation_counter.h"
#include "loopback_udp.h"
#include "tolvek_utils/udp_stream.h"

namespace {

TEST(UDPStreamSender, SendFromCallersStorageAllocatesNothing) {
  test_udp::LoopbackSocket peer;
  tolvek_utils::UDPStreamSender sender("127.0.0.1", peer.port());
  std::array<double, 63> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.25 * static_cast<double>(i) - 3.0;
  const std::vector<double> as_vector(values.begin(), values.end());

  // Both forms send the same bytes (connect restarts the counter).
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.send(values.data(), values.size()));
  const auto from_pointer = peer.receive();
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.send(as_vector));
  const auto from_vector = peer.receive();
  ASSERT_TRUE(from_pointer.has_value());
  EXPECT_EQ(from_pointer, from_vector);
  EXPECT_EQ(from_pointer->size(), 10u + 4u * values.size());

  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  bool sent = true;
  for (int cycle = 0; cycle < 200; ++cycle) sent = sender.send(values.data(), values.size()) && sent;
  sent = sender.send(nullptr, 0) && sent;  // an empty frame
  allocation_counter::counting = false;
  EXPECT_TRUE(sent);
  EXPECT_EQ(allocation_counter::allocations, 0);

  // The counter sees the copy that the vector form makes of an lvalue.
  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  sent = sender.send(as_vector);
  allocation_counter::counting = false;
  EXPECT_TRUE(sent);
  EXPECT_GT(allocation_counter::allocations, 0);
}

TEST(UDPStreamSender, NullValuesWithACountAreRefused) {
  test_udp::LoopbackSocket peer;
  tolvek_utils::UDPStreamSender sender("127.0.0.1", peer.port());
  ASSERT_TRUE(sender.connect());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(sender.send(nullptr, 3));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UDPStreamSender: No values given for a frame of 3.\n");
}

}  // namespace
