// The UDP stream: building frames in the sender, and the receiver's socket, receive thread and
// the search, classification and decoding of each received datagram.
#include "tolvek_utils/udp_stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <utility>

#include "tolvek_utils/detail/member_thread.h"

namespace tolvek_utils {

namespace {

std::string error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

// Writes one whole line in a single insertion so that lines of different threads do not mix.
void write_line(std::ostream& out, const std::string& line) { out << line << std::flush; }

std::uint32_t read_le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_le32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

bool is_run_of(const std::uint8_t* bytes, std::uint8_t value) {
  return bytes[0] == value && bytes[1] == value && bytes[2] == value && bytes[3] == value;
}

constexpr unsigned int max_port = 65535;
// The largest payload of one UDP datagram over IPv4: 65535 less the IP and UDP headers.
constexpr unsigned int kLargestUdpPayload = 65507;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sender

UDPStreamSender::UDPStreamSender(const std::string& address, unsigned int port)
    : address(address), port(port) {}

UDPStreamSender::~UDPStreamSender() { disconnect(); }

bool UDPStreamSender::connect() {
  disconnect();
  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    std::cout << "Could not create socket: " + error_text(errno) << std::endl;
    return false;
  }
  destination = sockaddr_in{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port > max_port || inet_aton(address.c_str(), &destination.sin_addr) == 0) {
    std::cout << "Invalid address: " + address + ", port: " + std::to_string(port) << std::endl;
    ::close(fd);
    return false;
  }
  socket_fd = fd;
  counter = 0;
  return true;
}

bool UDPStreamSender::send(std::vector<double> values) { return send(values.data(), values.size()); }

bool UDPStreamSender::send(const double* values, std::size_t count) {
  using namespace udp_stream_frame;
  if (socket_fd < 0) {
    std::cout << "UDPStreamSender: Not connected; call connect before send." << std::endl;
    return false;
  }
  if (values == nullptr && count > 0) {
    std::cout << "UDPStreamSender: No values given for a frame of " + std::to_string(count) + "." << std::endl;
    return false;
  }
  if (count > max_values) {
    // The length byte cannot describe more than 63 values: every receiver would reject the frame.
    std::cout << "UDPStreamSender: Cannot send " + std::to_string(count) +
                     " values; a frame holds at most " + std::to_string(max_values) + "."
              << std::endl;
    return false;
  }

  std::array<std::uint8_t, max_frame_size> frame{};
  const std::size_t payload = 4 * count;
  const std::size_t size = overhead + payload;
  for (std::size_t i = 0; i < 4; ++i) frame[i] = header_byte;
  frame[4] = counter;
  counter = static_cast<std::uint8_t>((counter + 1u) % counter_modulus);
  frame[5] = static_cast<std::uint8_t>(payload);
  for (std::size_t j = 0; j < count; ++j) {
    const float value = static_cast<float>(values[j]);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    write_le32(bits, &frame[6 + 4 * j]);
  }
  for (std::size_t i = 0; i < 4; ++i) frame[6 + payload + i] = trailer_byte;

  const ssize_t sent = ::sendto(socket_fd, frame.data(), size, 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0) {
    std::cout << "UDPStreamSender: Could not send message: " + error_text(errno) << std::endl;
    return false;
  }
  return true;
}

bool UDPStreamSender::disconnect() {
  if (socket_fd < 0) return true;
  const int fd = socket_fd;
  socket_fd = -1;
  if (::close(fd) != 0) {
    std::cout << "UDPStreamSender: Could not close socket: " + error_text(errno) << std::endl;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Frame search and classification of one datagram

namespace detail {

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

StreamPass classify_datagram(const std::uint8_t* data, std::size_t size, bool established,
                             StreamReceiveState& state, std::vector<double>& values, std::ostream& out) {
  using namespace udp_stream_frame;
  const FrameLocation frame = find_frame(data, size, state);
  const std::size_t expected = overhead + state.last_length;

  if (!established) {
    if (!frame.found) return StreamPass::ignored;
  } else if (size != expected) {
    if (!state.corrupted_reported) {
      write_line(out, "UDPStreamReceiver: Corrupted message. Received length is " + std::to_string(size) +
                          ". Expected length is " + std::to_string(expected) + ".\n");
      state.corrupted_reported = true;
    }
    return StreamPass::failed;
  } else if (!frame.found) {
    if (!state.over_end_reported) {
      // The search ran through every received byte without meeting a whole frame.
      write_line(out, "UDPStreamReceiver: Message reaches over end of buffer. Start of message is byte " +
                          std::to_string(size) + ".\n");
      state.over_end_reported = true;
    }
    return StreamPass::failed;
  }

  count_sequence(state, data[frame.start + 4]);

  if (state.failed_in_row > 0) {
    write_line(out, "UDPStreamReceiver: Number of lost packages: " + std::to_string(state.lost) + "\n");
    state.failed_in_row = 0;
    state.corrupted_reported = false;
    state.over_end_reported = false;
  }
  if (!state.established_reported) {
    write_line(out, "UDPStreamReceiver: Communication has been established.\n");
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
    write_line(out, "UDPStreamReceiver: Lost " + std::to_string(max_lost_packets) +
                        " packets in a row. I assume the network connection is faulty and will terminate.\n");
    state.limit_reported = true;
  }
  return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Receiver

UDPStreamReceiver::UDPStreamReceiver(unsigned int port, unsigned int buffer_size, unsigned int timeout_sec,
                                     unsigned int timeout_usec, unsigned int max_lost_packets,
                                     Callback callback)
    : port(port),
      buffer_size(buffer_size),
      timeout_sec(timeout_sec),
      timeout_usec(timeout_usec),
      max_lost_packets(max_lost_packets),
      callback(std::move(callback)) {}

UDPStreamReceiver::~UDPStreamReceiver() { disconnect(); }

bool UDPStreamReceiver::connect() {
  if (receive_thread.joinable() && receive_thread.get_id() == std::this_thread::get_id()) {
    // The receive thread cannot join itself, and a second thread beside it would lose its socket.
    std::cout << "UDPStreamReceiver: connect from the receive thread is refused; connect again from another "
                 "thread once disconnect has returned there."
              << std::endl;
    return false;
  }
  if (running.load()) {
    std::cout << "UDPStreamReceiver: Already connected; call disconnect first." << std::endl;
    return false;
  }
  // A loop that ended at the loss limit leaves its thread to be joined and its socket open.
  if (!disconnect()) return false;

  if (!callback) {
    std::cout << "UDPStreamReceiver: No callback given; cannot connect." << std::endl;
    return false;
  }
  if (timeout_sec == 0 && timeout_usec == 0) {
    // Without a time-out the receive never returns while nothing arrives, and disconnect would
    // wait for ever.
    std::cout << "UDPStreamReceiver: A receive time-out of zero is not allowed; disconnect could not "
                 "stop the receive thread."
              << std::endl;
    return false;
  }
  if (port > max_port) {
    std::cout << "UDPStreamReceiver: Port " + std::to_string(port) + " is out of range." << std::endl;
    return false;
  }
  if (buffer_size > kLargestUdpPayload) {
    std::cout << "UDPStreamReceiver: A buffer size of " + std::to_string(buffer_size) +
                     " bytes is above the largest UDP payload of " + std::to_string(kLargestUdpPayload) + " bytes."
              << std::endl;
    return false;
  }
  // The receive buffer is made here, so that a failure is reported to the caller instead of
  // ending the receive thread.
  try {
    buffer.assign(buffer_size, 0);
  } catch (const std::bad_alloc&) {
    std::cout << "UDPStreamReceiver: Could not allocate a receive buffer of " + std::to_string(buffer_size) +
                     " bytes."
              << std::endl;
    return false;
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    std::cout << "Could not create socket: " + error_text(errno) << std::endl;
    return false;
  }
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeout_sec);
  timeout.tv_usec = static_cast<suseconds_t>(timeout_usec);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    std::cout << "Could not set socket options: " + error_text(errno) << std::endl;
    ::close(fd);
    return false;
  }
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::cout << "Could not bind socket: " + error_text(errno) << std::endl;
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0)
    bound_port.store(ntohs(bound.sin_port));

  socket_fd = fd;
  running.store(true);
  detail::start_member_thread(receive_thread, [this] { listen(); });
  return true;
}

void UDPStreamReceiver::listen() {
  receiving.store(false);
  lost_count.store(0);
  detail::StreamReceiveState state;
  std::vector<double> values;
  bool first_pass = true;

  // One pass: true when a frame was accepted and handed to the callback.
  const auto receive_pass = [&]() -> bool {
    if (first_pass) {
      write_line(std::cout, "Waiting for incoming messages...\n");
      first_pass = false;
    }
    socklen_t address_length = sizeof address;
    const ssize_t received = ::recvfrom(socket_fd, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&address), &address_length);
    if (received < 0) {
      const int error_number = errno;
      if (established.load()) {
        write_line(std::cout, "UDPStreamReceiver: Could not receive message: " + error_text(error_number) + "\n");
        if (!detail::count_failed_pass(state, max_lost_packets, std::cout)) running.store(false);
      }
      return false;
    }
    const detail::StreamPass pass = detail::classify_datagram(
        buffer.data(), static_cast<std::size_t>(received), established.load(), state, values, std::cout);
    if (pass == detail::StreamPass::failed) {
      if (!detail::count_failed_pass(state, max_lost_packets, std::cout)) running.store(false);
      return false;
    }
    if (pass != detail::StreamPass::accepted) return false;
    established.store(true);
    receiving.store(true);
    lost_count.store(state.lost);
    try {
      callback(values);
    } catch (const std::exception& error) {
      write_line(std::cout, std::string("UDPStreamReceiver: Callback raised: ") + error.what() + "\n");
    } catch (...) {
      write_line(std::cout, "UDPStreamReceiver: Callback raised an unknown exception.\n");
    }
    return true;
  };

  while (running.load()) {
    bool accepted = false;
    try {
      accepted = receive_pass();
    } catch (const std::exception& error) {
      // Only the standard library's own failures (allocation) get here: the pass is lost, the
      // loop goes on.
      std::cout << "UDPStreamReceiver: Could not handle a message: " << error.what() << std::endl;
    }
    if (!accepted) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
      receiving.store(false);
    }
  }
  write_line(std::cout, "UDPStreamReceiver: Incoming communication terminated.\n");
}

bool UDPStreamReceiver::disconnect() {
  running.store(false);
  if (receive_thread.joinable()) {
    // Called from the callback: the loop ends once the callback returns; a later disconnect or
    // the destructor joins the thread and closes the socket.
    if (receive_thread.get_id() == std::this_thread::get_id()) return true;
    receive_thread.join();
  }
  receiving.store(false);
  bound_port.store(0);
  if (socket_fd < 0) return true;
  const int fd = socket_fd;
  socket_fd = -1;
  if (::close(fd) != 0) {
    std::cout << "UDPStreamReceiver: Could not close socket: " + error_text(errno) << std::endl;
    return false;
  }
  return true;
}

}  // namespace tolvek_utils
