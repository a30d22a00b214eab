// Message exchange with the plot daemon: request/reply layout, status word
// and the retry rules over the framed transport.
#include "shar/pqi.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shar/pqt_cpi_c.h"
#include "wire/stream.h"

// Carries one request and one reply at a time over a single process-wide connection, whose handle,
// node and port live in sSrvr. A caller connects first, encodes text into a record, sends it with
// a code byte, receives into a second record and decodes that. The record's length word links the
// steps: encoding sets what sending uses, and receiving sets what decoding checks. Failures travel
// back as negative results, and transport calls are repeated a bounded number of times.
PQI_server sSrvr;

namespace {

PQD_delay_fn g_delay = nullptr;

// Replies owed to requests sent unawaited on the current connection.
int g_owed = 0;

// One receive with PQI__receive's retries.
int receive_retried(PQI_message& reply) {
  int r = PQT_cpi_receive(sSrvr.handle, reply.text, pqw::kMessageArea);
  for (int i = 0; i < kPqiRetries && r < 0 && !PQT_cpi_ended(sSrvr.handle); ++i) {
    r = PQT_cpi_receive(sSrvr.handle, reply.text, pqw::kMessageArea);
    xvPQD_delay(kPqiRetryPauseMs);
  }
  return r;
}

// Copies at most max characters of src, stopping at NUL or white space.
int copy_word(char* dst, const char* src, int max) {
  int n = 0;
  if (src != nullptr) {
    while (n < max && src[n] != '\0' && src[n] != ' ' && !(src[n] >= '\t' && src[n] <= '\r')) {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = '\0';
  return n;
}

}  // namespace

void xvPQD_delay(int milliseconds) {
  if (milliseconds <= 0) return;
  if (g_delay != nullptr) {
    g_delay(milliseconds);
    return;
  }
  // 1,500 ms becomes 1 s and 500,000,000 ns, keeping the nanosecond part below one second as
  // nanosleep requires.
  timespec t{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the unslept time in t, so the next call sleeps only the
  // remainder.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

PQD_delay_fn xvPQD_set_delay(PQD_delay_fn fn) {
  PQD_delay_fn old = g_delay;
  g_delay = fn;
  return old;
}

int PQI__connect(const char* node, char* port, int retries) {
  sSrvr.node_length = copy_word(sSrvr.node, node, 256);
  if (port != nullptr) plt_get_server(port);
  sSrvr.port_length = copy_word(sSrvr.port, port, 16);
  g_owed = 0;
  sSrvr.handle = PQT_cpi_connect(sSrvr.node, sSrvr.port);
  if (sSrvr.handle >= 0) return 0;
  int left = std::clamp(retries, 0, kPqiMaxConnectRetries);
  int result = sSrvr.handle;
  while (left-- > 0 && sSrvr.handle < 0) {
    sSrvr.handle = PQT_cpi_connect(sSrvr.node, sSrvr.port);
    result = sSrvr.handle;
    xvPQD_delay(kPqiRetryPauseMs);
  }
  return result >= 0 ? 0 : result;
}

int PQI__connect(const char* node, const char* port, int retries) {
  char copy[17] = {};
  if (port != nullptr) copy_word(copy, port, 16);
  return PQI__connect(node, copy, retries);
}

int PQI__send(PQI_message& request, int length, int code) {
  request.text[0] = static_cast<char>(code & 0xFF);
  if (length != 0) request.length = length;
  int r = PQT_cpi_send(sSrvr.handle, request.text, request.length);
  // A connection ended by its deadline, or out of step, is not retried: it
  // is gone.
  for (int i = 0; i < kPqiRetries && r < 0 && !PQT_cpi_ended(sSrvr.handle); ++i) {
    r = PQT_cpi_send(sSrvr.handle, request.text, request.length);
    xvPQD_delay(kPqiRetryPauseMs);
  }
  return r;
}

int PQI__send_unawaited(PQI_message& request, int length, int code) {
  const int r = PQI__send(request, length, code);
  if (r >= 0) ++g_owed;
  return r;
}

int PQI__owed() { return g_owed; }

int PQI__receive(PQI_message& reply) {
  // The owed replies come first: they answer earlier requests. Each is
  // waited for as the serial exchange would have waited, and ignored.
  while (g_owed > 0) {
    --g_owed;
    static PQI_message ignored;
    receive_retried(ignored);
  }
  const int r = receive_retried(reply);
  reply.length = r;
  return r;
}

int PQI__wait(PQI_message& reply, int& status) { return PQI__status(reply, PQI__receive(reply), status); }

int PQI__status(PQI_message& reply, int r, int& status) {
  if (r < 0) {
    status = r;
    return r;
  }
  int faults = 0;
  int word = 0;
  if (r >= pqw::kTextOffset) {
    xiDeStreamChecked(reply.text + pqw::kStatusOffset, pqw::kStatusSize, &faults, pqw::kStatusFormat, &word);
  }
  // A reply too short to hold its status word, or one whose word is not a
  // number, cannot be trusted: it fails like a lost reply.
  if (r < pqw::kTextOffset || (faults & STREAM_FAULT_NUMBER) != 0) {
    PQT_cpi_set_err(10, 0, "Message phase error");
    status = -1;
    // Overwrites the received length, so a later decode of this refused reply fails as well.
    reply.length = -1;
    return -1;
  }
  status = word;
  return r;
}

int PQI__command(PQI_message& request, int length, int code, PQI_message& reply, int& status) {
  int r = PQI__send(request, length, code);
  if (r < 0) {
    status = r;
    return r;
  }
  return PQI__wait(reply, status);
}

int PQI__disconnect(int flag) {
  int r = PQT_cpi_disconnect(sSrvr.handle);
  for (int i = 0; i < 4 && r < 0; ++i) {
    xvPQD_delay(kPqiRetryPauseMs);
    r = PQT_cpi_disconnect(sSrvr.handle);
  }
  sSrvr.handle = -1;
  g_owed = 0;
  sSrvr.node_length = 0;
  sSrvr.port_length = 0;
  std::memset(sSrvr.node, 0, sizeof sSrvr.node);
  std::memset(sSrvr.port, 0, sizeof sSrvr.port);
  return r;
}

int PQI__encode(PQI_message& request, const char* format, ...) {
  std::memset(request.text, 0, pqw::kTextOffset);
  va_list ap;
  va_start(ap, format);
  int n = xiEnStreamNV(request.text + pqw::kTextOffset, pqw::kMaxRequestText, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  // The encoder's limit leaves room for this trailer: 5 bytes of text end at offset 25, zeros fill
  // 25 to 28, and the length is 29.
  std::memset(request.text + pqw::kTextOffset + n, 0, pqw::kTextTrailer);
  request.length = n + pqw::kEmptyRequest;
  return request.length;
}

int PQI__decode(PQI_message& reply, const char* format, ...) {
  // The lower bound also catches the -1 of a failed receive, and keeps the text length passed
  // below from going negative.
  if (reply.length < pqw::kTextOffset || reply.length > pqw::kMessageArea) return -1;
  int faults = 0;
  va_list ap;
  va_start(ap, format);
  xiDeStreamCheckedV(reply.text + pqw::kTextOffset, reply.length - pqw::kTextOffset, &faults, format, ap);
  va_end(ap);
  return faults == 0 ? 0 : -1;
}
