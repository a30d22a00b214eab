// Fuzz target: the daemon's reading of requests from a connection. The input
// is the byte stream a client sends; it is read frame by frame as the
// daemon's listener does, each body split into code and text, and the text
// decoded under the request's format of the request table.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "wire.h"
#include "wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A connected socket pair holds the whole stream, so the writer never waits.
  if (size > 60000) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int room = 256 * 1024;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t k = write(fds[1], data + done, size - done);
    if (k <= 0) std::abort();
    done += static_cast<std::size_t>(k);
  }
  close(fds[1]);
  vd::FrameReader reader(fds[0], 1000);
  std::array<char, vd::kMaxBody + 1> body{};
  std::size_t len = 0;
  while (reader.next(body, len) == vd::FrameStatus::kOk) {
    if (len > vd::kMaxBody) std::abort();
    vd::Request req;
    if (!vd::split_request(body.data(), len, req)) continue;
    if (req.text < body.data() || req.text + req.text_len > body.data() + len) std::abort();
    const pqw::RequestRow* row = pqw::find_request(req.code);
    if (row != nullptr) vkfuzz::decode_any(req.text, req.text_len, row->encode);
  }
  close(fds[0]);
  return 0;
}
