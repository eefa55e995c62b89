// Feeds arbitrary datagrams to the UDP stream receiver's frame search and classification, in runs
// that carry their state from one datagram to the next as the receive loop does.
// Input: one flag byte (bit 0: established at the start), then chunks of [length byte][bytes].
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <vector>

#include "tolvek_utils/detail/udp_stream_frame.h"
#include "tolvek_utils/udp_stream.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = tolvek_utils::detail;
  if (size == 0) return 0;
  static NullBuffer null_buffer;
  static std::ostream out(&null_buffer);

  bool established = (data[0] & 1) != 0;
  const std::uint32_t max_lost = data[0] >> 1;
  detail::StreamReceiveState state;
  std::vector<double> values;
  std::size_t at = 1;
  while (at < size) {
    const std::size_t length = data[at++];
    const std::size_t available = size - at < length ? size - at : length;
    // A copy of exactly the datagram's bytes, so that reading past them is caught.
    const std::vector<std::uint8_t> datagram(data + at, data + at + available);
    at += available;
    const detail::StreamPass pass =
        detail::classify_datagram(datagram.data(), datagram.size(), established, state, values, out);
    if (pass == detail::StreamPass::accepted) {
      established = true;
      if (values.size() != (state.last_length + 3) / 4) __builtin_trap();
      if (datagram.size() < tolvek_utils::udp_stream_frame::overhead + state.last_length) __builtin_trap();
    } else if (pass == detail::StreamPass::failed) {
      if (!established) __builtin_trap();  // failures count only once the stream is established
      if (!detail::count_failed_pass(state, max_lost, out)) break;
    }
  }
  return 0;
}
