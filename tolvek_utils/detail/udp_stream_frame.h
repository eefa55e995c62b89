// The stream frame on the receiving side: what one received datagram turned out to be, the state
// that the receive loop keeps from one datagram to the next, and the steps that read a datagram.
#ifndef TOLVEK_UTILS_DETAIL_UDP_STREAM_FRAME_H
#define TOLVEK_UTILS_DETAIL_UDP_STREAM_FRAME_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "tolvek_utils/udp_stream.h"

namespace tolvek_utils {
namespace detail {

// What one received datagram turned out to be.
enum class StreamPass {
  accepted,  // a frame was accepted; its values are in the output vector
  ignored,   // nothing usable, and not counted (before the stream is established)
  failed     // a counted failure: corrupted, or the frame runs past the received bytes
};

// State of the frame classification, kept for one run of the receive loop.
struct StreamReceiveState {
  std::uint32_t last_length = 0;    // payload length of the most recent header seen
  std::uint32_t failed_in_row = 0;  // counted failed passes since the last accepted frame
  bool corrupted_reported = false;
  bool over_end_reported = false;
  bool limit_reported = false;
  bool established_reported = false;
  bool have_counter = false;                               // a frame was accepted in this run
  std::uint8_t last_counter = 0;                           // the most advanced sequence counter accepted so far
  std::bitset<udp_stream_frame::counter_modulus> missing;  // counters of frames counted as lost
  unsigned long long lost = 0;                             // frames counted as lost and not since received late
};

// Advances the lost-frame count by the counter of one accepted frame: a counter up to half the
// counter's range ahead of the latest one counts the frames skipped in between; a repeated or
// an earlier counter adds nothing and takes back the loss of that frame if it was counted.
void count_sequence(StreamReceiveState& state, std::uint8_t counter);

// Result of the frame search in one datagram.
struct FrameLocation {
  bool found = false;
  std::size_t start = 0;  // offset of the header when found
};

// Finds the lowest frame that lies wholly within data[0, size). Every header seen on the way
// sets state.last_length to its length byte.
FrameLocation find_frame(const std::uint8_t* data, std::size_t size, StreamReceiveState& state);

// Searches and classifies one received datagram, writes the once-per-run messages to out, and
// on acceptance decodes the values into values (replacing its contents). established tells
// whether a frame was accepted before in the receiver's life.
StreamPass classify_datagram(const std::uint8_t* data, std::size_t size, bool established, StreamReceiveState& state,
                             std::vector<double>& values, std::ostream& out);

// Counts one failed pass; returns false, after writing the limit message once, when the number in
// a row exceeds max_lost_packets.
bool count_failed_pass(StreamReceiveState& state, std::uint32_t max_lost_packets, std::ostream& out);

}  // namespace detail
}  // namespace tolvek_utils

#endif
