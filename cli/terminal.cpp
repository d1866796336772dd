/*
 * Turns stop signals into flags, makes text printable on a terminal, and writes standard output
 * while remembering failure. The signal handler only stores into two atomics, which the program
 * polls through StopRequested and StopSignal. ShownInTerminal walks a line one UTF-8 sequence at a
 * time, escaping malformed bytes and control characters. StandardOutput joins a std::ostream to a
 * buffer that drains through platform::WriteStdout; its first error stays until Finish flushes and
 * returns it.
 */
#include "cli/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <streambuf>
#include <vector>

#include "cli/terminal_platform.h"

namespace quillfold::cli {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
// A handler may interrupt any thread, so an atomic that took a lock could deadlock there.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
  int none = 0;
  // The first signal is the one the exit status reports.
  (void)g_signal.compare_exchange_strong(none, signal);
  // Stored after the number, so whoever sees the flag true also gets a nonzero StopSignal.
  g_stop.store(true);
}

void AppendEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
  }
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 if
// there is none (overlong forms, surrogates and values past U+10FFFF are
// not well formed).
std::size_t Utf8Length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty, as its first byte is read unchecked.
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte alone, narrowed by the lead: E0 80 would be overlong, ED A0 starts
  // a surrogate, and F4 90 lies past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void InstallStopSignals() {
  for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, OnStopSignal);
  platform::InstallMoreStopSignals(OnStopSignal);
}

const std::atomic<bool>* StopRequested() { return &g_stop; }

int StopSignal() { return g_signal.load(); }

std::string ShownInTerminal(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    const std::size_t length = Utf8Length(line);
    const auto lead = static_cast<unsigned char>(line[0]);
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(line[1]) <= 0x9F;
    // A malformed sequence loses just its first byte, so decoding resumes at the next: E2 41
    // becomes \xe2 followed by A.
    if (length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F))) {
      AppendEscape(out, lead);
      line.remove_prefix(1);
    } else if (c1) {
      AppendEscape(out, lead);
      AppendEscape(out, static_cast<unsigned char>(line[1]));
      line.remove_prefix(2);
    } else {
      out.append(line.substr(0, length));
      line.remove_prefix(length);
    }
  }
  return out;
}

// A stream buffer over descriptor 1.
class StandardOutput::Buffer : public std::streambuf {
 public:
  Buffer() : data_(4096) { setp(data_.data(), data_.data() + data_.size()); }

  const std::string& error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    // Drain has emptied the buffer, so c has room; eof means there is no character to store.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const char* next = pbase();
    // Once error_ is set, later calls write nothing, discard the buffer and report failure again.
    while (next < pptr() && error_.empty()) {
      const long n = platform::WriteStdout(next, static_cast<std::size_t>(pptr() - next));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? std::strerror(errno) : "nothing was written";
        break;
      }
      next += n;
    }
    // What could not be written is dropped: the log goes on without it.
    setp(data_.data(), data_.data() + data_.size());
    return error_.empty();
  }

  std::vector<char> data_;
  std::string error_;
};

// The stream holds a bare pointer to the buffer, which must therefore outlive its use.
StandardOutput::StandardOutput()
    : buffer_(std::make_unique<Buffer>()), stream_(std::make_unique<std::ostream>(buffer_.get())) {}

StandardOutput::~StandardOutput() { stream_->flush(); }

std::ostream& StandardOutput::stream() { return *stream_; }

std::string StandardOutput::Finish() {
  stream_->flush();
  return buffer_->error();
}

}  // namespace quillfold::cli
