// Tests of the UDP stream: the sender's frames byte for byte, the classification of single
// datagrams, and sender and receiver together on loopback (messages, loss limit, lost frames).
#include "tolvek_utils/udp_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "loopback_udp.h"
#include "tolvek_utils/detail/udp_stream_frame.h"

namespace {

using test_udp::Bytes;
using test_udp::LoopbackSocket;
using test_udp::Mailbox;
using tolvek_utils::UDPStreamReceiver;
using tolvek_utils::UDPStreamSender;
namespace detail = tolvek_utils::detail;

// The test's own encoder: header, counter, length byte, little-endian floats, trailer.
Bytes make_frame(std::uint8_t counter, const std::vector<float>& values) {
  // The length byte counts payload bytes, not values: three floats give 12, and the whole frame is
  // 6 + 12 + 4 = 22 bytes. The cast keeps 8 bits, so 63 values (252 bytes) is the most this
  // encoder can describe; 64 would wrap the length to 0.
  Bytes frame = {0x7F, 0x7F, 0x7F, 0x7F, counter, static_cast<std::uint8_t>(4 * values.size())};
  for (float value : values) {
    std::uint32_t bits = 0;
    // Copying the bits keeps clear of aliasing rules, and the shifts below put the lowest byte
    // first whatever the host's byte order. 1.0f has the bits 0x3F800000 and goes out as 00 00 80
    // 3F.
    std::memcpy(&bits, &value, sizeof bits);
    for (int b = 0; b < 4; ++b) frame.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  for (int b = 0; b < 4; ++b) frame.push_back(0x7E);
  return frame;
}

// The first argument is taken by value because it is extended in place; the caller's frame stays
// intact and can be reused in further cases.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A receiver on a system-picked port whose callback posts every vector to a mailbox.
struct StreamFixture {
  // The defaults make the loss limit hard to reach by accident: more than 1000 time-outs of 20 ms
  // in a row, about 20 seconds of silence. Tests of the limit pass small numbers instead. The
  // callback captures this, so a fixture must stay where it was built.
  explicit StreamFixture(unsigned int max_lost = 1000, unsigned int timeout_usec = 20000)
      : receiver(0, 1024, 0, timeout_usec, max_lost, [this](std::vector<double>& v) { frames.push(v); }) {}
  bool connect() { return receiver.connect(); }
  // Meaningful only while connected; after a disconnect the receiver reports port 0.
  std::uint16_t port() const { return static_cast<std::uint16_t>(receiver.local_port()); }

  // Declared before the receiver, so it is built first and destroyed last. The receiver's callback
  // pushes into it from the receive thread, and swapping the two members would leave that callback
  // with a dead mailbox during teardown.
  Mailbox<std::vector<double>> frames;
  UDPStreamReceiver receiver;
};

TEST(UDPStreamSender, FrameOfThreeValuesAndEmptyFrameByteForByte) {
  LoopbackSocket peer;
  UDPStreamSender sender("127.0.0.1", peer.port());
  ASSERT_TRUE(sender.connect());

  ASSERT_TRUE(sender.send({1.0, -2.0, 0.5}));
  // Written out by hand instead of built with make_frame, so an error shared by both encoders
  // cannot hide. The length 0x0C is 3 * 4, and -2.0f is 0xC0000000, so its only non-zero byte
  // comes last.
  const Bytes three = {0x7F, 0x7F, 0x7F, 0x7F, 0x00, 0x0C,                                      //
                       0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F,  //
                       0x7E, 0x7E, 0x7E, 0x7E};
  EXPECT_EQ(peer.receive(), std::optional<Bytes>(three));

  ASSERT_TRUE(sender.send({}));
  // The counter has moved on to 1, and with length 0 the trailer follows the length byte directly,
  // which makes 10 bytes the shortest frame.
  const Bytes empty = {0x7F, 0x7F, 0x7F, 0x7F, 0x01, 0x00, 0x7E, 0x7E, 0x7E, 0x7E};
  EXPECT_EQ(peer.receive(), std::optional<Bytes>(empty));
}

TEST(UDPStreamSender, CounterWrapsAfter254AndRestartsOnConnect) {
  LoopbackSocket peer;
  UDPStreamSender sender("127.0.0.1", peer.port());
  ASSERT_TRUE(sender.connect());
  // 257 frames go just past the wrap: frame 254 carries 254, frame 255 carries 0 and frame 256
  // carries 1. The value 255 is not used as a counter. Each frame is read back before the next is
  // sent, so none can pile up in the peer's socket.
  for (unsigned i = 0; i < 257; ++i) {
    ASSERT_TRUE(sender.send({}));
    const auto frame = peer.receive();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->size(), 10u);
    ASSERT_EQ((*frame)[4], i % 255) << "frame " << i;
  }
  // Connects again without a disconnect in between. A counter that had been kept would now show
  // 257 % 255 = 2, so the 0 below can only come from a restart.
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.send({}));
  const auto frame = peer.receive();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)[4], 0);
}

TEST(UDPStreamSender, RefusesTooManyValuesAndSendingBeforeConnect) {
  LoopbackSocket peer;
  UDPStreamSender sender("127.0.0.1", peer.port());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(sender.send({1.0}));
  ASSERT_TRUE(sender.connect());
  // 64 values need 256 payload bytes, one more than the length byte can express. Whole floats
  // therefore stop at 63 values, or 252 bytes.
  EXPECT_FALSE(sender.send(std::vector<double>(64, 1.0)));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("connect"), std::string::npos) << output;
  EXPECT_NE(output.find("at most 63"), std::string::npos) << output;

  // Nothing went out for the refused vector, and the counter did not move.
  ASSERT_TRUE(sender.send(std::vector<double>(63, 2.0)));
  const auto frame = peer.receive();
  ASSERT_TRUE(frame.has_value());
  // 6 bytes of header, counter and length, 63 * 4 = 252 bytes of payload and 4 of trailer.
  EXPECT_EQ(frame->size(), 262u);
  EXPECT_EQ((*frame)[4], 0);
  EXPECT_EQ((*frame)[5], 252);
}

// The address must be numeric: a name is refused and not looked up. The failed connect leaves the
// sender unconnected, so send fails as well, while disconnect still succeeds because there is
// nothing to close.
TEST(UDPStreamSender, HostNameIsNotAnAddress) {
  UDPStreamSender sender("localhost", 4242);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(sender.connect());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid address: localhost, port: 4242\n");
  EXPECT_FALSE(sender.send({}));
  EXPECT_TRUE(sender.disconnect());
}

// One datagram classified on its own, with the messages it writes.
struct ClassifyCase {
  const char* name;
  bool established;
  Bytes datagram;
  detail::StreamPass pass;
  std::vector<double> values;  // when accepted
  std::string message;         // expected console text
};

TEST(UDPStreamClassification, SingleDatagrams) {
  const Bytes frame3 = make_frame(7, {1.0f, 2.0f, 3.0f});
  Bytes broken_trailer = frame3;
  // One wrong byte in the trailer is enough to reject the frame; header, length and payload stay
  // valid, so only the trailer check can catch it.
  broken_trailer.back() = 0x00;
  // Length 5: the second value takes its last three bytes from the trailer.
  const Bytes odd_length = {0x7F, 0x7F, 0x7F, 0x7F, 0, 5, 0x00, 0x00, 0x80, 0x3F, 0x01, 0x7E, 0x7E, 0x7E, 0x7E};
  float odd_second = 0.0f;
  // The four bytes 01 7E 7E 7E read lowest byte first. The expected value is built from the bits
  // because the number itself has no handy decimal form.
  const std::uint32_t odd_bits = 0x7E7E7E01u;
  std::memcpy(&odd_second, &odd_bits, sizeof odd_second);
  // 20 of 22 bytes keep the header, the whole payload (bytes 6 to 17) and half the trailer, so the
  // frame fails only for its missing end.
  const Bytes cut = Bytes(frame3.begin(), frame3.begin() + 20);
  const std::string established_message = "UDPStreamReceiver: Communication has been established.\n";

  // The established flag decides how strict the classifier is. Before establishment it looks for a
  // frame anywhere in the datagram and tolerates extra bytes; afterwards the datagram must be
  // exactly one frame, so 22 + 8 tail bytes or 2 + 22 leading bytes fail with both lengths in the
  // message. Damaged datagrams are ignored silently before establishment but reported after it.
  const std::vector<ClassifyCase> cases = {
      {"frame", true, frame3, detail::StreamPass::accepted, {1.0, 2.0, 3.0}, established_message},
      {"frame with tail before establishment",
       false,
       concat(frame3, Bytes(8, 0x11)),
       detail::StreamPass::accepted,
       {1.0, 2.0, 3.0},
       established_message},
      {"frame with tail after establishment",
       true,
       concat(frame3, Bytes(8, 0x11)),
       detail::StreamPass::failed,
       {},
       "UDPStreamReceiver: Corrupted message. Received length is 30. Expected length is 22.\n"},
      {"bytes before the header before establishment",
       false,
       concat(Bytes{1, 2}, frame3),
       detail::StreamPass::accepted,
       {1.0, 2.0, 3.0},
       established_message},
      {"bytes before the header after establishment",
       true,
       concat(Bytes{1, 2}, frame3),
       detail::StreamPass::failed,
       {},
       "UDPStreamReceiver: Corrupted message. Received length is 24. Expected length is 22.\n"},
      {"broken trailer after establishment",
       true,
       broken_trailer,
       detail::StreamPass::failed,
       {},
       "UDPStreamReceiver: Message reaches over end of buffer. Start of message is byte 22.\n"},
      {"broken trailer before establishment", false, broken_trailer, detail::StreamPass::ignored, {}, ""},
      {"cut frame before establishment", false, cut, detail::StreamPass::ignored, {}, ""},
      {"no header", false, Bytes(40, 0x7E), detail::StreamPass::ignored, {}, ""},
      {"empty datagram", false, Bytes{}, detail::StreamPass::ignored, {}, ""},
      {"empty frame", true, make_frame(0, {}), detail::StreamPass::accepted, {}, established_message},
      {"length not a multiple of four",
       false,
       odd_length,
       detail::StreamPass::accepted,
       {1.0, static_cast<double>(odd_second)},
       established_message},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so no case depends on an earlier one. This is also why accepted cases
    // expect the establishment message even when the flag passed in is true: the state has not yet
    // seen a frame.
    detail::StreamReceiveState state;
    // The leftover 99.0 shows that an accepted frame replaces the vector's content instead of
    // appending to it; the empty frame has to leave the vector empty.
    std::vector<double> values = {99.0};
    std::ostringstream out;
    const detail::StreamPass pass =
        detail::classify_datagram(c.datagram.data(), c.datagram.size(), c.established, state, values, out);
    EXPECT_EQ(pass, c.pass);
    if (pass == detail::StreamPass::accepted) {
      // Must stop the test on a mismatch, as the loop below indexes both vectors by the size of
      // the first.
      ASSERT_EQ(values.size(), c.values.size());
      for (std::size_t j = 0; j < values.size(); ++j) EXPECT_EQ(values[j], c.values[j]) << j;
    }
    EXPECT_EQ(out.str(), c.message);
  }
}

// The counter runs modulo 255, so the distance from the newest frame decides between a gap and a
// late arrival. A step forward adds the skipped counters to the loss, a late frame that fills a
// gap takes one back, and a duplicate changes nothing.
TEST(UDPStreamClassification, LostFramesCountOnlyForwardGaps) {
  struct Case {
    const char* name;
    std::vector<int> counters;  // of the accepted frames, in arrival order
    unsigned long long lost;
  };
  // Two traces: in 5, 7, 6, 6, 8 the step to 7 counts one loss, the first 6 takes it back and the
  // second 6 is a duplicate, which leaves 0. In 0, 128, 1 the 128 is 128 steps ahead but only 127
  // behind, so it reads as late and 1 still follows 0 directly.
  const std::vector<Case> cases = {
      {"in order across the wrap", {252, 253, 254, 0, 1, 2}, 0},
      {"gaps across the wrap", {250, 251, 253, 254, 2, 3}, 3},  // 252, 0 and 1 missing
      {"duplicate", {5, 6, 6, 7}, 0},
      {"duplicate of the first frame", {5, 5, 6}, 0},
      {"reordered pair", {6, 8, 7, 9}, 0},
      {"reordered across the wrap", {253, 0, 254, 1}, 0},
      {"late frame takes back its loss once", {5, 7, 6, 6, 8}, 0},
      {"late duplicate of a received frame", {5, 6, 7, 6, 8}, 0},
      {"late frame after a real loss", {1, 4, 2, 5}, 1},  // 3 never comes
      {"foreign counter byte 255", {5, 255, 6, 255, 7}, 0},
      {"largest forward gap", {0, 127}, 126},
      {"more than half the range ahead reads as late", {0, 128, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One state for all frames of a case, since the loss count comes from comparing each counter
    // with those before it.
    detail::StreamReceiveState state;
    std::vector<double> values;
    std::ostringstream out;
    for (const int counter : c.counters) {
      const Bytes frame = make_frame(static_cast<std::uint8_t>(counter), {1.0f});
      // Every frame must be accepted, duplicates and late ones included: the counter affects the
      // loss count but not whether a frame is delivered.
      ASSERT_EQ(detail::classify_datagram(frame.data(), frame.size(), true, state, values, out),
                detail::StreamPass::accepted);
    }
    EXPECT_EQ(state.lost, c.lost);
  }
}

TEST(UDPStreamReceiver, DeliversValuesAsWidenedFloats) {
  StreamFixture fixture;
  ASSERT_TRUE(fixture.connect());
  UDPStreamSender sender("127.0.0.1", fixture.port());
  ASSERT_TRUE(sender.connect());

  ASSERT_TRUE(sender.send({0.1, -3.5, 1e-3}));
  ASSERT_TRUE(sender.send({}));
  // Waits for both frames because the callback runs on the receive thread; the snapshot then gives
  // a copy that can be read without racing it.
  ASSERT_TRUE(fixture.frames.wait_for_count(2));
  const auto frames = fixture.frames.snapshot();
  ASSERT_EQ(frames[0].size(), 3u);
  // 0.1 has no exact float form, so the double sent loses precision on the wire and returns as
  // 0.1f widened. -3.5 is exact in a float and comes back unchanged.
  EXPECT_EQ(frames[0][0], static_cast<double>(0.1f));
  EXPECT_NE(frames[0][0], 0.1);
  EXPECT_EQ(frames[0][1], -3.5);
  EXPECT_EQ(frames[0][2], static_cast<double>(1e-3f));
  EXPECT_TRUE(frames[1].empty());
  EXPECT_TRUE(fixture.receiver.is_receiving());
  EXPECT_TRUE(fixture.receiver.disconnect());
  EXPECT_FALSE(fixture.receiver.is_running());
}

// The receive buffer asked for at connect, as the kernel books it: twice the request, cut to
// twice net.core.rmem_max; 0 keeps the system's default.
TEST(UDPStreamReceiver, ReceiveBufferIsAskedForAtConnect) {
  // Stays 0 when the file cannot be opened or read, which the assertion below turns into a clear
  // failure.
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0) << "net.core.rmem_max unreadable";
  // A socket with no options set shows what the system grants by default, the value expected when
  // the request is 0.
  const int fresh = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  int system_default = 0;
  socklen_t length = sizeof system_default;
  ::getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &system_default, &length);
  ::close(fresh);
  struct BufferCase {
    const char* name;
    // Keeps two cases apart: no call to the setter, which leaves the class's own default, and an
    // explicit 0, which asks for the system's.
    std::optional<std::size_t> request;  // none: the default
    std::size_t booked;
  };
  const auto cut = [&](std::size_t bytes) {
    // With a limit of 212992 a request of 65536 is booked as 131072; with a limit of 32768 the
    // same request is cut first and booked as 65536.
    return 2 * std::min<std::size_t>(bytes, static_cast<std::size_t>(rmem_max));
  };
  const std::vector<BufferCase> cases = {
      {"default", std::nullopt, cut(UDPStreamReceiver::kDefaultReceiveBuffer)},
      {"system default", 0, static_cast<std::size_t>(system_default)},
      {"64 KiB", 65536, cut(65536)},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture fixture;
    // Has to come before connect, which is where the request is applied to the socket.
    if (c.request) fixture.receiver.set_receive_buffer_size(*c.request);
    EXPECT_EQ(fixture.receiver.receive_buffer_granted(), 0u) << "before connect";
    ASSERT_TRUE(fixture.connect());
    EXPECT_EQ(fixture.receiver.receive_buffer_granted(), c.booked);
  }
}

// A burst far larger than the system's default receive buffer holds, sent at once: with the
// default buffer every frame arrives, whole and in order, taken from the socket in batches.
TEST(UDPStreamReceiver, ABurstArrivesWholeAndInOrder) {
  constexpr int kFrames = 3000;
  StreamFixture fixture;
  ASSERT_TRUE(fixture.connect());
  UDPStreamSender sender("127.0.0.1", fixture.port());
  ASSERT_TRUE(sender.connect());
  // 63 values make the largest frame, 262 bytes, so the burst carries 3000 * 262 = 786000 bytes of
  // datagrams.
  std::vector<double> values(63);
  for (int i = 0; i < kFrames; ++i) {
    // The first value serves as a sequence number. The frame counter repeats after 255 frames and
    // could not prove the order of 3000, while a float holds these integers exactly.
    values[0] = i;
    ASSERT_TRUE(sender.send(values.data(), values.size()));
  }
  // The result is kept and the snapshot taken before asserting, so that a failure can report how
  // many frames arrived.
  const bool all = fixture.frames.wait_for_count(kFrames, std::chrono::seconds(30));
  const auto frames = fixture.frames.snapshot();
  ASSERT_TRUE(all) << "timed out: " << frames.size() << " of " << kFrames << " frames arrived, "
                   << fixture.receiver.lost_packets() << " counted lost (receive buffer "
                   << fixture.receiver.receive_buffer_granted() << " bytes)";
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(frames[static_cast<std::size_t>(i)].size(), 63u) << "frame " << i;
    ASSERT_EQ(frames[static_cast<std::size_t>(i)][0], i) << "out of order at " << i;
  }
  EXPECT_EQ(fixture.receiver.lost_packets(), 0u);
}

TEST(UDPStreamReceiver, StaleBytesOfALongerDatagramNeverCompleteAFrame) {
  StreamFixture fixture;
  ASSERT_TRUE(fixture.connect());
  LoopbackSocket peer;
  // The long datagram leaves a trailer at bytes 18..21 of the receive buffer; the short one is a
  // header with length 12 whose trailer would sit exactly there.
  Bytes long_datagram(40, 0x00);
  for (int b = 18; b < 22; ++b) long_datagram[b] = 0x7E;
  const Bytes short_datagram = {0x7F, 0x7F, 0x7F, 0x7F, 0, 12, 1, 2, 3, 4};
  ASSERT_TRUE(peer.send_to(fixture.port(), long_datagram));
  ASSERT_TRUE(peer.send_to(fixture.port(), short_datagram));
  // A good frame sent last marks the end: once it has been delivered, the two datagrams before it
  // have been dealt with, so no sleep is needed to show they produced nothing.
  ASSERT_TRUE(peer.send_to(fixture.port(), make_frame(1, {5.0f})));
  ASSERT_TRUE(fixture.frames.wait_for_count(1));
  // Stops the receive thread before the snapshot, so no frame can be added after the count is
  // checked.
  ASSERT_TRUE(fixture.receiver.disconnect());
  const auto frames = fixture.frames.snapshot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::vector<double>{5.0});
}

TEST(UDPStreamReceiver, CorruptedPassesReportedOnceThenLostCountOnRecovery) {
  StreamFixture fixture;
  LoopbackSocket peer;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(fixture.connect());
  const Bytes tail(8, 0x11);
  ASSERT_TRUE(peer.send_to(fixture.port(), concat(make_frame(0, {1.0f, 2.0f, 3.0f}), tail)));
  // This wait matters: the next two datagrams have the same shape and fail only because the
  // receiver has accepted a frame by then.
  ASSERT_TRUE(fixture.frames.wait_for_count(1));  // accepted before establishment
  ASSERT_TRUE(peer.send_to(fixture.port(), concat(make_frame(1, {1.0f, 2.0f, 3.0f}), tail)));
  ASSERT_TRUE(peer.send_to(fixture.port(), concat(make_frame(2, {1.0f, 2.0f, 3.0f}), tail)));
  ASSERT_TRUE(peer.send_to(fixture.port(), make_frame(3, {4.0f, 5.0f, 6.0f})));
  ASSERT_TRUE(fixture.frames.wait_for_count(2));
  // Ends the receive thread before the capture is read, so that everything it printed is in the
  // output.
  ASSERT_TRUE(fixture.receiver.disconnect());
  const std::string output = testing::internal::GetCapturedStdout();

  const auto frames = fixture.frames.snapshot();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(frames[1], (std::vector<double>{4.0, 5.0, 6.0}));
  const std::string corrupted = "UDPStreamReceiver: Corrupted message. Received length is 30. Expected length is 22.\n";
  const std::size_t first = output.find(corrupted);
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(corrupted, first + 1), std::string::npos) << "reported twice:\n" << output;
  // Frames 1 and 2 never arrived intact.
  EXPECT_NE(output.find("UDPStreamReceiver: Number of lost packages: 2\n"), std::string::npos) << output;
  // The counter jumps from 0 to 3, so 1 and 2 count as lost although their datagrams did reach the
  // socket.
  EXPECT_EQ(fixture.receiver.lost_packets(), 2u);
}

TEST(UDPStreamReceiver, LossLimitEndsTheLoopAfterMaxLostPacketsInARow) {
  // A limit of 2 with time-outs of 10 ms lets the loop end by itself within a short test.
  StreamFixture fixture(2, 10000);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(fixture.connect());
  UDPStreamSender sender("127.0.0.1", fixture.port());
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.send({1.0}));
  ASSERT_TRUE(fixture.frames.wait_for_count(1));
  // The sender goes quiet: three receive time-outs in a row end the loop by itself.
  const bool stopped = test_udp::wait_until([&] { return !fixture.receiver.is_running(); });
  EXPECT_TRUE(fixture.receiver.disconnect());
  const std::string output = testing::internal::GetCapturedStdout();
  // Asserted only after the capture has been closed; leaving the test earlier would keep standard
  // output captured for the tests that follow.
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(fixture.receiver.is_receiving());

  const std::string limit =
      "UDPStreamReceiver: Lost 2 packets in a row. I assume the network connection is faulty and will terminate.\n"
      "UDPStreamReceiver: Incoming communication terminated.\n";
  EXPECT_NE(output.find(limit), std::string::npos) << output;
  const std::string receive_error = "UDPStreamReceiver: Could not receive message: ";
  std::size_t errors = 0;
  for (std::size_t at = output.find(receive_error); at != std::string::npos; at = output.find(receive_error, at + 1))
    ++errors;
  // The limit has to be exceeded, not just reached: two time-outs in a row are tolerated, and the
  // third ends the loop after its own error message.
  EXPECT_EQ(errors, 3u) << output;
  EXPECT_EQ(output.find("Waiting for incoming messages...\n"), 0u) << output;
}

TEST(UDPStreamReceiver, FramesDroppedOnTheWayAreCountedExactly) {
  StreamFixture fixture;
  ASSERT_TRUE(fixture.connect());
  // The sender talks to a relay that drops every tenth frame and forwards the rest one at a time,
  // waiting for each to reach the callback so that the loopback itself loses nothing.
  LoopbackSocket relay;
  UDPStreamSender sender("127.0.0.1", relay.port());
  ASSERT_TRUE(sender.connect());
  // Frames 0 to 599 wrap the counter at 255 and again at 510.
  const unsigned total = 600;  // runs the counter through two wraps
  unsigned dropped = 0;
  std::size_t delivered = 0;
  for (unsigned i = 0; i < total; ++i) {
    ASSERT_TRUE(sender.send({static_cast<double>(i)}));
    const auto frame = relay.receive();
    ASSERT_TRUE(frame.has_value()) << i;
    // Drops frames 4, 14 and so on up to 594, 60 in all. A loss shows only when a later frame
    // arrives, and since frame 599 is forwarded, the last gap is closed and counted too.
    if (i % 10 == 4) {  // drops the frame of counter 254 as well
      ++dropped;
      continue;
    }
    ASSERT_TRUE(relay.send_to(fixture.port(), *frame));
    ASSERT_TRUE(fixture.frames.wait_for_count(++delivered)) << i;
  }
  EXPECT_EQ(fixture.receiver.lost_packets(), dropped);
  EXPECT_EQ(dropped, 60u);
  const auto frames = fixture.frames.snapshot();
  EXPECT_EQ(frames.back(), std::vector<double>{static_cast<double>(total - 1)});
}

TEST(UDPStreamReceiver, LifecycleKeepsOneThreadAndOneSocket) {
  StreamFixture fixture;
  EXPECT_TRUE(fixture.receiver.disconnect());  // never connected: nothing to close
  ASSERT_TRUE(fixture.connect());
  const std::uint16_t port = fixture.port();
  testing::internal::CaptureStdout();
  // The refusal must leave the running connection alone, hence the check below that the port is
  // unchanged.
  EXPECT_FALSE(fixture.connect());
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Already connected"), std::string::npos) << output;
  EXPECT_EQ(fixture.port(), port);

  // Still one receiver on the first socket: every frame arrives exactly once.
  UDPStreamSender sender("127.0.0.1", port);
  ASSERT_TRUE(sender.connect());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send({static_cast<double>(i)}));
  ASSERT_TRUE(fixture.frames.wait_for_count(3));
  EXPECT_TRUE(fixture.receiver.disconnect());
  EXPECT_TRUE(fixture.receiver.disconnect());
  // Counted after the disconnect, when a second receive thread or a repeated delivery would
  // already have shown up as a fourth entry.
  EXPECT_EQ(fixture.frames.size(), 3u);
  EXPECT_EQ(fixture.receiver.local_port(), 0u);

  // Connecting again after a disconnect works, on a fresh socket.
  ASSERT_TRUE(fixture.connect());
  UDPStreamSender again("127.0.0.1", fixture.port());
  ASSERT_TRUE(again.connect());
  ASSERT_TRUE(again.send({7.0}));
  // Four, because the mailbox still holds the three frames of the first connection.
  ASSERT_TRUE(fixture.frames.wait_for_count(4));
}

TEST(UDPStreamReceiver, ConnectsAgainAfterTheLossLimit) {
  // With a limit of 0 the first time-out after the frame is already one too many and ends the
  // loop.
  StreamFixture fixture(0, 5000);
  ASSERT_TRUE(fixture.connect());
  UDPStreamSender sender("127.0.0.1", fixture.port());
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.send({1.0}));
  ASSERT_TRUE(fixture.frames.wait_for_count(1));
  ASSERT_TRUE(test_udp::wait_until([&] { return !fixture.receiver.is_running(); }));
  // The ended loop's thread and socket are released by the new connect.
  ASSERT_TRUE(fixture.connect());
  UDPStreamSender again("127.0.0.1", fixture.port());
  ASSERT_TRUE(again.connect());
  ASSERT_TRUE(again.send({2.0}));
  ASSERT_TRUE(fixture.frames.wait_for_count(2));
}

TEST(UDPStreamReceiver, CallbackThatDisconnectsAndConnectsAgainIsRefusedCleanly) {
  // -1 means the callback has not tried yet, 0 that connect was refused and 1 that it succeeded.
  // Atomic because the callback writes it on the receive thread while the test polls it.
  std::atomic<int> reconnected{-1};
  // The callback needs the receiver's address before the receiver exists. The pointer is set
  // before connect, so it is valid by the time a callback can run.
  UDPStreamReceiver* self = nullptr;
  UDPStreamReceiver receiver(0, 1024, 0, 20000, 1000, [&](std::vector<double>&) {
    if (reconnected.load() != -1) return;
    self->disconnect();
    // Stored only after connect has returned, so the test cannot see a result while the callback
    // is still inside the receiver.
    reconnected.store(self->connect() ? 1 : 0);
  });
  self = &receiver;

  testing::internal::CaptureStdout();
  ASSERT_TRUE(receiver.connect());
  UDPStreamSender sender("127.0.0.1", receiver.local_port());
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.send({1.0}));
  const bool ended = test_udp::wait_until([&] { return reconnected.load() != -1 && !receiver.is_running(); });
  EXPECT_TRUE(receiver.disconnect());
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_EQ(reconnected.load(), 0);
  EXPECT_NE(output.find("UDPStreamReceiver: connect from the receive thread is refused"), std::string::npos) << output;
  EXPECT_EQ(receiver.local_port(), 0u) << "the socket is closed";
}

TEST(UDPStreamReceiver, CallbackThatDisconnectsOnTheFirstFrameWaitingAtConnect) {
  // Frames wait in the socket from the moment it is bound, so the first callback runs while
  // connect may still be storing the thread's handle.
  const std::uint16_t port = test_udp::recently_free_port();
  // Started before the receiver and kept alive to the end of the test, so both connections find
  // frames arriving.
  test_udp::Sprayer sprayer(port, make_frame(0, {1.0f}));
  std::atomic<int> calls{0};
  UDPStreamReceiver* self = nullptr;
  UDPStreamReceiver receiver(port, 1024, 0, 20000, 1000, [&](std::vector<double>&) {
    // fetch_add returns the old count, so only the very first call disconnects; callbacks of the
    // second connection just count.
    if (calls.fetch_add(1) == 0) self->disconnect();
  });
  self = &receiver;

  testing::internal::CaptureStdout();
  ASSERT_TRUE(receiver.connect());
  const bool ended = test_udp::wait_until([&] { return calls.load() > 0 && !receiver.is_running(); });
  EXPECT_TRUE(receiver.disconnect());
  ASSERT_TRUE(ended);
  // Frames keep arriving, so a loop that went on after the disconnect would have raised the count
  // above 1.
  EXPECT_EQ(calls.load(), 1) << "the loop ended after the callback that disconnected";

  // The same receiver connects again, on the same port, and receives.
  ASSERT_TRUE(receiver.connect());
  EXPECT_TRUE(test_udp::wait_until([&] { return calls.load() > 1; }));
  EXPECT_TRUE(receiver.disconnect());
  testing::internal::GetCapturedStdout();
}

TEST(UDPStreamReceiver, BufferSizeIsBoundByTheLargestUdpPayload) {
  const auto callback = [](std::vector<double>&) {};
  // 65507 is what remains of the 65535 bytes of an IPv4 packet after 20 bytes of IP header and 8
  // of UDP header; 65508 is the first size to be refused.
  UDPStreamReceiver too_large(0, 65508, 0, 10000, 5, callback);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(too_large.connect());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "UDPStreamReceiver: A buffer size of 65508 bytes is above the largest UDP payload of 65507 bytes.\n");
  EXPECT_FALSE(too_large.is_running());
  UDPStreamReceiver largest(0, 65507, 0, 10000, 5, callback);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(largest.connect());
  EXPECT_TRUE(largest.disconnect());
  testing::internal::GetCapturedStdout();
}

TEST(UDPStreamReceiver, RefusesZeroTimeOutAndEmptyCallback) {
  // Both settings are accepted by the constructor and refused only by connect, which names the
  // reason on the console and starts no thread.
  UDPStreamReceiver no_timeout(0, 1024, 0, 0, 5, [](std::vector<double>&) {});
  UDPStreamReceiver no_callback(0, 1024, 0, 10000, 5, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(no_timeout.connect());
  EXPECT_FALSE(no_callback.connect());
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("time-out of zero"), std::string::npos) << output;
  EXPECT_NE(output.find("No callback"), std::string::npos) << output;
  EXPECT_FALSE(no_timeout.is_running());
  EXPECT_TRUE(no_timeout.disconnect());
}

}  // namespace
