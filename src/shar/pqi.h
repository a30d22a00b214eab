// Message exchange with the plot daemon: request and reply layout over the
// framed transport, the daemon's status word and the retries with their
// pauses.
//
// Request message: code byte, 19 zero bytes, the encoded text at offset 20,
// 4 zero bytes (length = text + 24). Reply message: 4 bytes not interpreted,
// the status word at offset 4 (16 bytes, " %d "), the reply text at 20.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "wire/protocol.h"

inline constexpr int kPqiRetries = 10;  // send and receive retries
inline constexpr int kPqiMaxConnectRetries = 10;
inline constexpr int kPqiRetryPauseMs = 1000;

// Message record: a 32-bit length followed by the message area.
struct PQI_message {
  int32_t length = 0;
  char text[pqw::kMessageArea] = {};
};

// The current server: handle of the open connection (negative: none), the
// node and port strings and their lengths.
struct PQI_server {
  int32_t handle = -1;
  int32_t node_length = 0;
  int32_t port_length = 0;
  char node[257] = {};
  char port[17] = {};
};
extern PQI_server sSrvr;

// Copies node (at most 256 characters, up to its first NUL or white space)
// and port into sSrvr, after plt_get_server on port (port must hold 17 bytes:
// a "virizi" services entry replaces it), and connects. On failure retries
// min(max(retries, 0), 10) times, pausing 1,000 ms after each retry.
// Returns 0 when connected, else the last negative transport result.
int PQI__connect(const char* node, char* port, int retries);
// As above for a port string that is not to be changed: the services entry
// then overrides a copy.
int PQI__connect(const char* node, const char* port, int retries);

// Stores code in the first message byte and, when length is not 0, length in
// the record's length word; sends the message with the stored length,
// retrying up to 10 times (1,000 ms after each retry) while it fails, but
// not once the connection has ended (PQT_cpi_ended: its deadline passed,
// or its replies fell out of step).
// Returns 0 or -1.
int PQI__send(PQI_message& request, int length, int code);

// Receives one reply into the record (capacity 4,096), retrying up to 10
// times (1,000 ms after each retry) while it fails, but not after a wait
// that ended the connection (PQT_cpi_ended). The replies still owed to
// requests sent unawaited (PQI__send_unawaited) are read first, each the
// same way, and ignored. Stores the result in the length word and returns
// it: the reply length, or -1.
int PQI__receive(PQI_message& reply);

// Sends the request as PQI__send does without waiting for its reply, for
// a request whose status the caller ignores: the reply is read and ignored,
// in order, before the next reply the connection waits for (PQI__receive),
// so the requests and replies stay in step. Returns as PQI__send; a
// request that could not be sent owes no reply.
int PQI__send_unawaited(PQI_message& request, int length, int code);

// The replies owed on the current connection to requests sent unawaited and
// not read yet (0 after a connect or a disconnect).
int PQI__owed();

// Receives one reply; status receives the daemon's status word, or the
// negative receive result. A reply shorter than 20 bytes, or whose status
// word does not convert, is refused: status -1 and result -1 (registry class
// 10 "Message phase error"). Returns the receive result.
int PQI__wait(PQI_message& reply, int& status);

// The second half of PQI__wait, for a reply PQI__receive returned r for
// (a negative r: status r, result r). A caller that must tell a lost
// connection (r below 0) from a refused status word calls the two halves.
int PQI__status(PQI_message& reply, int r, int& status);

// Sends the request and waits for its reply. Send failure: status and result
// are the send result (-1). Otherwise returns what PQI__wait returns.
int PQI__command(PQI_message& request, int length, int code, PQI_message& reply, int& status);

// Closes the connection, retrying up to 4 more times (1,000 ms after each)
// while that fails; then clears sSrvr. flag has no effect. Returns 0, or
// the negative result of the last close.
int PQI__disconnect(int flag);

// Encodes the request text at offset 20 of the record under format (the
// codec's encoder directives). Returns the message length (text + 24), or -1
// when the text would exceed 4,069 bytes (nothing to send).
int PQI__encode(PQI_message& request, const char* format, ...);

// Decodes the reply text (offset 20 up to the reply length) under format
// with the codec's bounded decoder (destination capacities as the codec
// takes them). Returns 0 for a well-formed text, -1 when the reply is
// shorter than 20 bytes or its text does not match the format (strings or
// blocks were cut, numbers missing). Destinations not reached keep their
// content.
int PQI__decode(PQI_message& reply, const char* format, ...);

// Suspends the program for the given milliseconds (every retry pause goes
// through here).
void xvPQD_delay(int milliseconds);

// Test seam: replaces the pause with fn (null restores the real sleep).
// Returns the previous replacement.
using PQD_delay_fn = void (*)(int milliseconds);
PQD_delay_fn xvPQD_set_delay(PQD_delay_fn fn);
