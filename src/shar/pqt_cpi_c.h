// Transport to the plot daemon: the POSIX socket layer (tc_*), the framed
// message transport with its connection table and error registry
// (PQT_cpi_*), and the server lookup (plt_get_*).
//
// The frame layout is the protocol's (shar/pq_wire.h).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

inline constexpr int kPqtMaxConnections = 4;
inline constexpr const char kPqtDefaultPort[] = "15625";  // TCP port 2365
inline constexpr const char kPqtServiceName[] = "virizi";

// Socket error numbers of the socket error table (Windows Sockets numbering).
enum : int {
  TC_EINTR = 10004,
  TC_ECONNREFUSED = 10061,
  TC_HOST_NOT_FOUND = 11001,
  TC_TRY_AGAIN = 11002,
  TC_NO_RECOVERY = 11003,
  TC_NO_DATA = 11004,
};

// ---- Socket layer ----

// Starts the socket layer: checks that an IPv4 stream socket can be created.
// Returns 0 on success, otherwise the socket error number (also kept as the
// last error).
int tc_init();

// The socket error number of the last failed socket-layer call: errno mapped
// by meaning onto the socket error table (ECONNREFUSED 10061, ETIMEDOUT 10060,
// ECONNRESET and EPIPE 10054, EINTR 10004, ...; host lookup failures 11001 to
// 11004); an errno without a counterpart is kept as it is.
int tc_last_error();

// Maps one errno value as tc_last_error does.
int tc_map_errno(int err);

// Thin calls; each returns what the system call returns (-1 on failure with
// the last error set). tc_socket sets TCP_NODELAY on stream sockets;
// tc_send always passes MSG_NOSIGNAL, so a vanished peer gives an error
// (10054), never SIGPIPE.
int tc_socket(int family, int type, int protocol);
int tc_connect(int s, const sockaddr* address, socklen_t length);
int tc_send(int s, const void* bytes, int count, int flags);
int tc_recv(int s, void* buffer, int count, int flags);
int tc_recvv(int s, iovec* parts, int count, int flags);  // scattered receive
int tc_close(int s);

// Resolves an IPv4 host name (getaddrinfo). Returns 0 and the first address
// in *address, or -1 with the last error 11001 to 11004 (or a mapped errno).
int tc_gethostbyname(const char* name, in_addr* address);

// Looks up a service for a protocol in the services database. Returns 0 and
// the port in network byte order in *port, or -1 with the last error 11004.
int tc_getservbyname(const char* service, const char* protocol, uint16_t* port);
int PQT_cpi_getservbyname(const char* service, const char* protocol, uint16_t* port);

// ---- Framed transport ----

// Connects to node ("host", or "port@host" where the part before the at sign,
// at most 127 characters, replaces port). A port string beginning with a
// digit is a number whose low 16 bits go into the socket address unconverted
// (so "15625" reaches TCP port 2365); otherwise it names a service for "tcp".
// Returns the handle (0 to 3), or -1 with the error registry set (class 1
// "Too many server connections", 8 "Unknown service", 7 "Unknown host",
// 10 "Cannot create socket", 7 "Cannot connect to host").
int PQT_cpi_connect(const char* node, const char* port);

// Sends one message (at most 4,093 bytes) as one frame. Returns 0, or -1 with
// the registry set (class 4 "Bad Handle", 10 "Send error", 5 "Message too
// long" for a message that does not fit the frame buffer).
int PQT_cpi_send(int handle, const void* message, int length);

// Receives one frame's body into buffer (capacity bytes). Returns the body
// length, or -1 with the registry set (class 4 "Bad Handle", 3 "Connection
// lost", 10 "Receive error", 10 "Message phase error", 5 "Message too long";
// after the last the body stays unread on the stream).
int PQT_cpi_receive(int handle, void* buffer, int capacity);

// Closes the connection. Returns 0, or -1 with class 10 "Bad Handle".
int PQT_cpi_disconnect(int handle);

// Records an error (class, system error code or 0, static text or null),
// replacing the previous one. Returns the system error code.
int PQT_cpi_set_err(int error_class, int system_code, const char* text);

// Stores the recorded class in *error_class (when not null) and returns the
// next pending description: the recorded text (then forgotten), else the
// socket error text of the recorded system code (then forgotten), else null.
const char* PQT_cpi_error(int* error_class);

// The text of a socket error number; numbers outside the table give the
// system's text for that number.
const char* Tcl_wsa_strerror(int number);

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
