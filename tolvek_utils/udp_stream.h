// A one-way UDP stream of short vectors of doubles: the sender packs each vector into one framed
// datagram, the receiver runs its own thread that finds, checks and decodes the frames.
#ifndef TOLVEK_UTILS_UDP_STREAM_H
#define TOLVEK_UTILS_UDP_STREAM_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/halvorn_export.h"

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

class HALVORN_API UDPStreamSender {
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

class HALVORN_API UDPStreamReceiver {
 public:
  using Callback = std::function<void(std::vector<double>&)>;

  // buffer_size: the largest datagram read; timeout_sec/timeout_usec: receive time-out, which
  // must not be zero; max_lost_packets: failed passes in a row tolerated before the loop ends.
  UDPStreamReceiver(unsigned int port, unsigned int buffer_size, unsigned int timeout_sec, unsigned int timeout_usec,
                    unsigned int max_lost_packets, Callback callback);
  ~UDPStreamReceiver();
  UDPStreamReceiver(const UDPStreamReceiver&) = delete;
  UDPStreamReceiver& operator=(const UDPStreamReceiver&) = delete;

  // The socket's receive buffer (SO_RCVBUF) asked for at connect, in bytes: what the kernel holds
  // for datagrams the receive thread has not read yet, so a burst larger than it is lost. The
  // default, kDefaultReceiveBuffer (4 MiB), is cut by the kernel to net.core.rmem_max (the
  // kernel then books twice the granted size); 0 keeps the system's default (rmem_default).
  // Takes effect at the next connect.
  void set_receive_buffer_size(std::size_t bytes) { receive_buffer_request = bytes; }
  static constexpr std::size_t kDefaultReceiveBuffer = std::size_t{4} << 20;
  // What the kernel granted at the last connect (SO_RCVBUF as read back, the booked size); 0
  // before a connect.
  std::size_t receive_buffer_granted() const { return receive_buffer_booked.load(); }
  // Most datagrams taken from the socket in one system call (recvmmsg); fewer when buffer_size
  // is large, so that the receive buffers of one batch stay within kBatchBytes.
  static constexpr std::size_t kBatchDatagrams = 64;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

  // Makes the receive buffers, binds the port (0 lets the system pick one, see local_port) and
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
  std::vector<std::uint8_t> buffer;  // the receive buffers of one batch, one after the other, made by connect
  std::vector<mmsghdr> batch;        // one entry per buffer of the batch
  std::vector<iovec> batch_vectors;
  std::size_t receive_buffer_request = kDefaultReceiveBuffer;
  std::atomic<std::size_t> receive_buffer_booked{0};
  std::thread receive_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> established{false};
  std::atomic<bool> receiving{false};
  std::atomic<unsigned long long> lost_count{0};
  std::atomic<unsigned int> bound_port{0};
};

}  // namespace tolvek_utils

#endif
