// The UDP stream: building and sending frames in the sender, and the receiver's socket and
// receive thread (the frame search and classification are in detail/udp_stream_frame.cpp).
#include "tolvek_utils/udp_stream.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <utility>

#include "tolvek_utils/detail/member_thread.h"
#include "tolvek_utils/detail/udp_socket.h"
#include "tolvek_utils/detail/udp_stream_frame.h"

namespace tolvek_utils {

namespace {

void write_le32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

constexpr unsigned int max_port = 65535;
// The largest payload of one UDP datagram over IPv4: 65535 less the IP and UDP headers.
constexpr unsigned int kLargestUdpPayload = 65507;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sender

UDPStreamSender::UDPStreamSender(const std::string& address, unsigned int port) : address(address), port(port) {}

UDPStreamSender::~UDPStreamSender() { disconnect(); }

bool UDPStreamSender::connect() {
  disconnect();
  detail::ScopedDescriptor socket = detail::open_udp_socket();
  if (!socket.valid()) return false;
  if (!detail::parse_ipv4_address(address, port, destination)) return false;
  socket_fd = socket.release();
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
    std::cout << "UDPStreamSender: Cannot send " + std::to_string(count) + " values; a frame holds at most " +
                     std::to_string(max_values) + "."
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

  const ssize_t sent =
      ::sendto(socket_fd, frame.data(), size, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0) {
    std::cout << "UDPStreamSender: Could not send message: " + detail::error_text(errno) << std::endl;
    return false;
  }
  return true;
}

bool UDPStreamSender::disconnect() {
  if (socket_fd < 0) return true;
  const int fd = socket_fd;
  socket_fd = -1;
  if (::close(fd) != 0) {
    std::cout << "UDPStreamSender: Could not close socket: " + detail::error_text(errno) << std::endl;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Receiver

UDPStreamReceiver::UDPStreamReceiver(unsigned int port, unsigned int buffer_size, unsigned int timeout_sec,
                                     unsigned int timeout_usec, unsigned int max_lost_packets, Callback callback)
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
  // The receive buffers are made here, so that a failure is reported to the caller instead of
  // ending the receive thread.
  const std::size_t slots =
      std::max<std::size_t>(1, std::min<std::size_t>(kBatchDatagrams, kBatchBytes / std::max(1u, buffer_size)));
  try {
    buffer.assign(slots * buffer_size, 0);
    batch.assign(slots, mmsghdr{});
    batch_vectors.assign(slots, iovec{});
  } catch (const std::bad_alloc&) {
    std::cout << "UDPStreamReceiver: Could not allocate a receive buffer of " + std::to_string(buffer_size) + " bytes."
              << std::endl;
    return false;
  }
  for (std::size_t i = 0; i < slots; ++i) {
    batch_vectors[i].iov_base = buffer.data() + i * buffer_size;
    batch_vectors[i].iov_len = buffer_size;
  }

  const timeval receive_timeout{static_cast<time_t>(timeout_sec), static_cast<suseconds_t>(timeout_usec)};
  std::uint16_t bound = 0;
  detail::ScopedDescriptor socket = detail::open_bound_udp_socket(
      receive_timeout, "Could not set socket options: ", static_cast<std::uint16_t>(port), bound);
  if (!socket.valid()) return false;
  // Asked before any datagram can arrive; a smaller grant is no failure, receive_buffer_granted tells.
  if (receive_buffer_request > 0) {
    const int request = static_cast<int>(std::min<std::size_t>(receive_buffer_request, INT_MAX / 2));
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
  }
  int booked = 0;
  socklen_t booked_length = sizeof booked;
  ::getsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &booked, &booked_length);
  receive_buffer_booked.store(static_cast<std::size_t>(std::max(0, booked)));

  socket_fd = socket.release();
  bound_port.store(bound);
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

  // Takes what the socket holds, up to one batch, in one system call: the first datagram waits up
  // to the receive time-out, the others only if already there. Every datagram lands in its own
  // buffer; the sender's address of each is written over `address` in turn.
  const auto receive_batch = [&]() -> int {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i] = mmsghdr{};
      batch[i].msg_hdr.msg_name = &address;
      batch[i].msg_hdr.msg_namelen = sizeof address;
      batch[i].msg_hdr.msg_iov = &batch_vectors[i];
      batch[i].msg_hdr.msg_iovlen = 1;
    }
    return ::recvmmsg(socket_fd, batch.data(), static_cast<unsigned>(batch.size()), MSG_WAITFORONE, nullptr);
  };

  // A pass over one received datagram: true when a frame was accepted and handed to the callback.
  const auto datagram_pass = [&](const std::uint8_t* data, std::size_t received) -> bool {
    const detail::StreamPass pass =
        detail::classify_datagram(data, received, established.load(), state, values, std::cout);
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
      detail::write_whole(std::cout, std::string("UDPStreamReceiver: Callback raised: ") + error.what() + "\n");
    } catch (...) {
      detail::write_whole(std::cout, "UDPStreamReceiver: Callback raised an unknown exception.\n");
    }
    return true;
  };

  // A failed pass ends with a pause of 1 ms and the receiving flag cleared.
  const auto after_failed_pass = [&] {
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
    receiving.store(false);
  };

  while (running.load()) {
    if (first_pass) {
      detail::write_whole(std::cout, "Waiting for incoming messages...\n");
      first_pass = false;
    }
    const int count = receive_batch();
    if (count < 0) {
      const int error_number = errno;
      if (established.load()) {
        detail::write_whole(std::cout,
                            "UDPStreamReceiver: Could not receive message: " + detail::error_text(error_number) + "\n");
        if (!detail::count_failed_pass(state, max_lost_packets, std::cout)) running.store(false);
      }
      after_failed_pass();
      continue;
    }
    // One pass per datagram, in arrival order; the rest of a batch is left when the loop is told to end.
    for (int i = 0; i < count && running.load(); ++i) {
      bool accepted = false;
      try {
        accepted = datagram_pass(static_cast<const std::uint8_t*>(batch_vectors[static_cast<std::size_t>(i)].iov_base),
                                 batch[static_cast<std::size_t>(i)].msg_len);
      } catch (const std::exception& error) {
        // Only the standard library's own failures (allocation) get here: the pass is lost, the
        // loop goes on.
        std::cout << "UDPStreamReceiver: Could not handle a message: " << error.what() << std::endl;
      }
      if (!accepted) after_failed_pass();
    }
  }
  detail::write_whole(std::cout, "UDPStreamReceiver: Incoming communication terminated.\n");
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
    std::cout << "UDPStreamReceiver: Could not close socket: " + detail::error_text(errno) << std::endl;
    return false;
  }
  return true;
}

}  // namespace tolvek_utils
