// The stream frame on the receiving side: the search for a frame in one datagram, its
// classification, decoding, the lost-frame count and the count of failed passes.
#include "tolvek_utils/detail/udp_stream_frame.h"

#include <climits>
#include <cstring>
#include <string>

#include "tolvek_utils/detail/udp_socket.h"

namespace tolvek_utils {
namespace detail {

namespace {

std::uint32_t read_le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool is_run_of(const std::uint8_t* bytes, std::uint8_t value) {
  return bytes[0] == value && bytes[1] == value && bytes[2] == value && bytes[3] == value;
}

}  // namespace

FrameLocation find_frame(const std::uint8_t* data, std::size_t size, StreamReceiveState& state) {
  using namespace udp_stream_frame;
  // Only the bytes of this datagram are looked at: whatever an earlier, longer datagram left in
  // the receive buffer must never form or complete a frame.
  for (std::size_t i = 0; i + 6 <= size; ++i) {
    if (!is_run_of(data + i, header_byte)) continue;
    state.last_length = data[i + 5];
    const std::size_t end = i + overhead + state.last_length;
    if (end <= size && is_run_of(data + end - 4, trailer_byte)) return FrameLocation{true, i};
  }
  return FrameLocation{};
}

void count_sequence(StreamReceiveState& state, std::uint8_t counter) {
  using namespace udp_stream_frame;
  // Half the counter's range: what lies further ahead cannot be told from a late frame.
  constexpr unsigned kLargestForwardGap = counter_modulus / 2;
  if (counter >= counter_modulus) return;  // no sender of this stream writes it
  if (!state.have_counter) {
    state.have_counter = true;
    state.last_counter = counter;
    return;
  }
  const unsigned ahead = (counter + counter_modulus - state.last_counter) % counter_modulus;
  if (ahead == 0) return;  // a duplicate of the latest frame
  if (ahead <= kLargestForwardGap) {
    // The sender's counter skips no value: the counters in between are frames still missing.
    for (unsigned k = 1; k < ahead; ++k) state.missing.set((state.last_counter + k) % counter_modulus);
    state.lost += ahead - 1;
    state.missing.reset(counter);
    state.last_counter = counter;
    return;
  }
  // Behind the latest frame: late, or a duplicate of an earlier one.
  if (state.missing.test(counter)) {
    state.missing.reset(counter);
    --state.lost;
  }
}

StreamPass classify_datagram(const std::uint8_t* data, std::size_t size, bool established, StreamReceiveState& state,
                             std::vector<double>& values, std::ostream& out) {
  using namespace udp_stream_frame;
  const FrameLocation frame = find_frame(data, size, state);
  const std::size_t expected = overhead + state.last_length;

  if (!established) {
    if (!frame.found) return StreamPass::ignored;
  } else if (size != expected) {
    if (!state.corrupted_reported) {
      write_whole(out, "UDPStreamReceiver: Corrupted message. Received length is " + std::to_string(size) +
                           ". Expected length is " + std::to_string(expected) + ".\n");
      state.corrupted_reported = true;
    }
    return StreamPass::failed;
  } else if (!frame.found) {
    if (!state.over_end_reported) {
      // The search ran through every received byte without meeting a whole frame.
      write_whole(out, "UDPStreamReceiver: Message reaches over end of buffer. Start of message is byte " +
                           std::to_string(size) + ".\n");
      state.over_end_reported = true;
    }
    return StreamPass::failed;
  }

  count_sequence(state, data[frame.start + 4]);

  if (state.failed_in_row > 0) {
    write_whole(out, "UDPStreamReceiver: Number of lost packages: " + std::to_string(state.lost) + "\n");
    state.failed_in_row = 0;
    state.corrupted_reported = false;
    state.over_end_reported = false;
  }
  if (!state.established_reported) {
    write_whole(out, "UDPStreamReceiver: Communication has been established.\n");
    state.established_reported = true;
  }

  // When the length is not a multiple of 4 the last value takes its missing bytes from the
  // trailer, which lies within the frame.
  const std::size_t count = (state.last_length + 3) / 4;
  values.resize(count);
  const std::uint8_t* payload = data + frame.start + 6;
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint32_t bits = read_le32(payload + 4 * j);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    values[j] = static_cast<double>(value);
  }
  return StreamPass::accepted;
}

bool count_failed_pass(StreamReceiveState& state, std::uint32_t max_lost_packets, std::ostream& out) {
  if (state.failed_in_row < UINT32_MAX) ++state.failed_in_row;
  if (state.failed_in_row <= max_lost_packets) return true;
  if (!state.limit_reported) {
    write_whole(out, "UDPStreamReceiver: Lost " + std::to_string(max_lost_packets) +
                         " packets in a row. I assume the network connection is faulty and will terminate.\n");
    state.limit_reported = true;
  }
  return false;
}

}  // namespace detail
}  // namespace tolvek_utils
