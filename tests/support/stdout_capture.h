// Test helper: captures what is written to std::cout and where the stream was flushed.
#ifndef TESTS_TOLVEK_UTILS_STDOUT_CAPTURE_H
#define TESTS_TOLVEK_UTILS_STDOUT_CAPTURE_H

#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace test_support {

// A stream buffer that keeps every byte and the byte count at each flush (sync).
class RecordingBuffer : public std::streambuf {
 public:
  std::string bytes;
  std::vector<std::size_t> flushes;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) bytes.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    flushes.push_back(bytes.size());
    return 0;
  }
};

// Swaps a stream's buffer for a RecordingBuffer for the lifetime of the object.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream = std::cout) : stream_(stream), old_(stream.rdbuf(&buffer_)) {}
  ~StreamCapture() { stream_.rdbuf(old_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  const std::string& text() const { return buffer_.bytes; }
  const std::vector<std::size_t>& flushes() const { return buffer_.flushes; }

 private:
  RecordingBuffer buffer_;
  std::ostream& stream_;
  std::streambuf* old_;
};

}  // namespace test_support

#endif
