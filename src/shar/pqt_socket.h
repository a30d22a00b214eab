// The socket layer of the transport: thin calls over the POSIX sockets that
// report failures as socket error numbers (Windows Sockets numbering), and
// the texts of those numbers. The only place the client touches sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

// Socket error numbers of the socket error table (Windows Sockets numbering).
enum : int {
  TC_EINTR = 10004,
  TC_ECONNREFUSED = 10061,
  TC_HOST_NOT_FOUND = 11001,
  TC_TRY_AGAIN = 11002,
  TC_NO_RECOVERY = 11003,
  TC_NO_DATA = 11004,
};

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

// Waits at most timeout_ms for s to become readable (or writable when out).
// Returns 1 when it is (or has an error or hang-up to report), 0 when the
// time ran out (last error 10060), -1 on failure (10004 when interrupted).
int tc_poll(int s, bool out, int timeout_ms);

// Resolves an IPv4 host name (getaddrinfo). Returns 0 and the first address
// in *address, or -1 with the last error 11001 to 11004 (or a mapped errno).
int tc_gethostbyname(const char* name, in_addr* address);

// Reads a numeric IPv6 address such as "::1" (no zone suffix). Returns 0
// and the address in *address, or -1 when name is not one (nothing is
// looked up).
int tc_ipv6_literal(const char* name, in6_addr* address);

// Looks up a service for a protocol in the services database. Returns 0 and
// the port in network byte order in *port, or -1 with the last error 11004.
// The answer, found or not, is kept for the run (the first 8 services and
// protocols asked for, each name shorter than 64 and 16 characters): later
// calls for them give it without reading the database again.
int tc_getservbyname(const char* service, const char* protocol, uint16_t* port);
// The same, reading the database on every call.
int tc_getservbyname_uncached(const char* service, const char* protocol, uint16_t* port);

// The text of a socket error number; numbers outside the table give the
// system's text for that number.
const char* Tcl_wsa_strerror(int number);
