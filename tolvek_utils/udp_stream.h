// A one-way UDP stream of short vectors of doubles: the sender packs each vector into one framed
// datagram, the receiver runs its own thread that finds, checks and decodes the frames.
#ifndef TOLVEK_UTILS_UDP_STREAM_H
#define TOLVEK_UTILS_UDP_STREAM_H

#include <netinet/in.h>

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tolvek_utils {

// Frame on the wire: four bytes 0x7F, a sequence counter (0..254), the payload length in bytes
// (one byte), the values as little-endian binary32, four bytes 0x7E.
namespace udp_stream_frame {
constexpr std::uint8_t header_byte = 0x7F;
constexpr std::uint8_t trailer_byte = 0x7E;
constexpr std::size_t overhead = 10;    // header, counter, length and trailer
constexpr std::size_t max_values = 63;  // the length byte holds at most 252 = 4 * 63
constexpr std::size_t max_frame_size = overhead + 4 * max_values;
constexpr unsigned counter_modulus = 255;  // the counter runs 0..254 and never carries 255
}  // namespace udp_stream_frame

class UDPStreamSender {
 public:
  UDPStreamSender(const std::string& address, unsigned int port);
  ~UDPStreamSender();
  UDPStreamSender(const UDPStreamSender&) = delete;
  UDPStreamSender& operator=(const UDPStreamSender&) = delete;

  // Opens the socket and parses the dotted IPv4 address (no host names); restarts the counter.
  // A second connect closes the earlier socket first.
  bool connect();
  // Sends one frame of at most 63 values. False when not connected, when the vector is too long
  // (nothing is sent then) or when the system refuses the datagram.
  bool send(std::vector<double> values);
  // The same frame from count values at values, without allocating: for a real-time loop that
  // streams every cycle from storage of its own.
  bool send(const double* values, std::size_t count);
  // Closes the socket if one is open; true when nothing was open.
  bool disconnect();

 private:
  std::string address;
  unsigned int port;
  int socket_fd = -1;
  sockaddr_in destination{};
  std::uint8_t counter = 0;
};

namespace detail {

// What one received datagram turned out to be.
enum class StreamPass {
  accepted,  // a frame was accepted; its values are in the output vector
  ignored,   // nothing usable, and not counted (before the stream is established)
  failed     // a counted failure: corrupted, or the frame runs past the received bytes
};

// State of the frame classification, kept for one run of the receive loop.
struct StreamReceiveState {
  std::uint32_t last_length = 0;     // payload length of the most recent header seen
  std::uint32_t failed_in_row = 0;   // counted failed passes since the last accepted frame
  bool corrupted_reported = false;
  bool over_end_reported = false;
  bool limit_reported = false;
  bool established_reported = false;
  bool have_counter = false;         // a frame was accepted in this run
  std::uint8_t last_counter = 0;     // the most advanced sequence counter accepted so far
  std::bitset<udp_stream_frame::counter_modulus> missing;  // counters of frames counted as lost
  unsigned long long lost = 0;       // frames counted as lost and not since received late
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
StreamPass classify_datagram(const std::uint8_t* data, std::size_t size, bool established,
                             StreamReceiveState& state, std::vector<double>& values, std::ostream& out);

// Counts one failed pass; returns false, after writing the limit message once, when the number in
// a row exceeds max_lost_packets.
bool count_failed_pass(StreamReceiveState& state, std::uint32_t max_lost_packets, std::ostream& out);

}  // namespace detail

class UDPStreamReceiver {
 public:
  using Callback = std::function<void(std::vector<double>&)>;

  // buffer_size: the largest datagram read; timeout_sec/timeout_usec: receive time-out, which
  // must not be zero; max_lost_packets: failed passes in a row tolerated before the loop ends.
  UDPStreamReceiver(unsigned int port, unsigned int buffer_size, unsigned int timeout_sec,
                    unsigned int timeout_usec, unsigned int max_lost_packets, Callback callback);
  ~UDPStreamReceiver();
  UDPStreamReceiver(const UDPStreamReceiver&) = delete;
  UDPStreamReceiver& operator=(const UDPStreamReceiver&) = delete;

  // Makes the receive buffer, binds the port (0 lets the system pick one, see local_port) and
  // starts the receive thread. False while a receive thread runs, from the receive thread itself
  // (the callback), for a buffer_size above 65507 (the largest UDP payload) and when the buffer
  // cannot be allocated; a thread that ended at the loss limit is joined first.
  bool connect();
  // The receive loop; runs on the receive thread.
  void listen();
  // Stops and joins the receive thread and closes the socket. From the callback it only stops
  // the loop, which ends when the callback returns; a later disconnect (or the destructor) on
  // another thread joins the thread and closes the socket.
  bool disconnect();

  bool is_running() const { return running.load(); }
  // True after an accepted frame, false after a failed pass.
  bool is_receiving() const { return receiving.load(); }
  // Frames missing from the sequence of counters since listening started: each forward gap of
  // the counter (up to 127 frames ahead) counts the frames skipped, and a frame that arrives late
  // takes its loss back; duplicates add nothing. A gap of more than 127 frames is not counted in
  // full. The count describes one sender: several senders on one port interleave their
  // counters, and the count then means nothing.
  unsigned long long lost_packets() const { return lost_count.load(); }
  // The bound UDP port; 0 when not connected.
  unsigned int local_port() const { return bound_port.load(); }

 private:
  unsigned int port;
  unsigned int buffer_size;
  unsigned int timeout_sec;
  unsigned int timeout_usec;
  unsigned int max_lost_packets;
  Callback callback;

  int socket_fd = -1;
  sockaddr_in address{};
  std::vector<std::uint8_t> buffer;  // the receive buffer, made by connect
  std::thread receive_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> established{false};
  std::atomic<bool> receiving{false};
  std::atomic<unsigned long long> lost_count{0};
  std::atomic<unsigned int> bound_port{0};
};

}  // namespace tolvek_utils

#endif
