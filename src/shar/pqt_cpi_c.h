// Transport to the plot daemon: the framed message transport with its
// connection table and error registry (PQT_cpi_*) over the socket layer
// (tc_*, pqt_socket.h), and the server lookup (plt_get_*).
//
// The frame layout is the protocol's (shar/pq_wire.h).
#pragma once

#include <cstdint>

#include "shar/pqt_socket.h"

inline constexpr int kPqtMaxConnections = 4;
inline constexpr const char kPqtDefaultPort[] = "15625";  // TCP port 2365
inline constexpr const char kPqtServiceName[] = "virizi";

// Forwards to tc_getservbyname.
int PQT_cpi_getservbyname(const char* service, const char* protocol, uint16_t* port);

// ---- Framed transport ----

// Connects to node ("host", or "port@host" where the part before the at sign,
// at most 127 characters, replaces port). A port string beginning with a
// digit is a number whose low 16 bits go into the socket address unconverted
// (so "15625" reaches TCP port 2365); otherwise it names a service for "tcp".
// A host that is a numeric IPv6 address ("port@::1") is reached over IPv6;
// any other host is looked up as an IPv4 name.
// Returns the handle (0 to 3), or -1 with the error registry set (class 1
// "Too many server connections", 8 "Unknown service", 7 "Unknown host",
// 10 "Cannot create socket", 7 "Cannot connect to host").
int PQT_cpi_connect(const char* node, const char* port);

// Sends one message (at most 4,093 bytes) as one frame, within the deadline
// (see PQT_cpi_expired). Returns 0, or -1 with
// the registry set (class 4 "Bad Handle", 10 "Send error", 5 "Message too
// long" for a message that does not fit the frame buffer).
int PQT_cpi_send(int handle, const void* message, int length);

// Receives one frame's body into buffer (capacity bytes), waiting at most
// the deadline from the call (see PQT_cpi_expired). Returns the body
// length, or -1 with the registry set (class 4 "Bad Handle", 3 "Connection
// lost", 10 "Receive error", 10 "Message phase error", 5 "Message too long";
// after the last the body stays unread on the stream).
int PQT_cpi_receive(int handle, void* buffer, int capacity);

// Holds the frames sent on the connection from now on (PQT_cpi_send then
// only keeps them, in order), so several go out with one write: at
// PQT_cpi_flush, which also ends the holding, before a receive waits, or
// once 64 KiB are held. A failed write of held frames is reported by the
// call that made it (class 10 "Send error"); they are not sent again.
int PQT_cpi_hold(int handle);
int PQT_cpi_flush(int handle);

// The number of block requests a transfer on the connection may keep in
// flight (1, serial, from its connect until set).
void PQT_cpi_set_window(int handle, int window);
int PQT_cpi_window(int handle);

// Closes the connection. Returns 0, or -1 with class 10 "Bad Handle".
int PQT_cpi_disconnect(int handle);

// True when the connection was ended because a send or a reply's wait ran
// past its deadline (VKSY_PLOT_TIMEOUT seconds, read at connect; default 60,
// 0 none; a decimal fraction is allowed). The registry then holds class 10
// "Receive error" (or "Send error") with 10060; every later send and receive
// on the handle fails at once the same way, until it is disconnected.
bool PQT_cpi_expired(int handle);

// True when the connection was ended, by its deadline (PQT_cpi_expired) or
// because the peer fell out of step: a reply came that no request was
// waiting for (seen when the last awaited reply is taken with more bytes
// behind it, or when a request is sent while bytes wait that nothing
// asked for). Every request but the probe (code 250) awaits one reply.
// Out of step, the registry holds class 10 "Message phase error", and every
// later send and receive on the handle fails at once the same way, until it
// is disconnected.
bool PQT_cpi_ended(int handle);

// Records an error (class, system error code or 0, static text or null),
// replacing the previous one. Returns the system error code.
int PQT_cpi_set_err(int error_class, int system_code, const char* text);

// Stores the recorded class in *error_class (when not null) and returns the
// next pending description: the recorded text (then forgotten), else the
// socket error text of the recorded system code (then forgotten), else null.
const char* PQT_cpi_error(int* error_class);

// ---- Server lookup ----

// Looks up service "virizi" for "tcp". Found: writes its port as the decimal
// value of the network-order port field read as a little-endian number (so
// the numeric rule above reaches the service's port) into port (at least 17
// bytes) and returns 0. Not found: leaves port unchanged and returns -1.
int plt_get_server(char* port);

// Copies VKSY_PLOT_NODE into node, VKSY_PLOTQ_DIR into plotq_dir and
// VKSY_PLOT_DIR into plot_dir (ENV_translate_variable), each only when
// defined and cut to its capacity (NUL included), then applies
// plt_get_server to port (at least 17 bytes). Outputs not found keep their
// content. Returns 0 minus the number of the four items not found.
int plt_get_env(char* node, int node_capacity, char* port, char* plotq_dir, int plotq_capacity,
                char* plot_dir, int plot_capacity);
