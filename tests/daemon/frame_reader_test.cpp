// Tests of the daemon's frame reader after a run of block requests, where it
// looks for the next frames before it sleeps: what comes later, in pieces,
// or not at all is read as it would be without that look.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"
#include "wire/frame.h"
#include "wire/protocol.h"

namespace {

// A request body of code with the fixed parts around a short text.
std::string request(int code) {
  std::string body(vd::kTextOffset, '\0');
  body[0] = static_cast<char>(code);
  return body + " 7 " + std::string(vd::kRequestTrailer, '\0');
}

struct Piece {
  std::string bytes;
  int delay_ms;  // before it is written
};

struct Case {
  const char* what;
  int first_code;             // the frames read first, a run of kSpinAfterBlocks
  std::vector<Piece> pieces;  // what the peer writes after it
  bool close;                 // the peer then ends the stream
  vd::FrameStatus status;     // the second read
};

TEST(FrameReader, AfterARunOfBlockRequestsLateOrCutInputIsReadAsEver) {
  const std::string next = pqw::framed(request(PQ_REQ_WRITE));
  const std::vector<Case> cases = {
      {"write, the next frame long after", PQ_REQ_WRITE, {{next, 20}}, false, vd::FrameStatus::kOk},
      {"read, the next frame long after", PQ_REQ_READ, {{next, 20}}, false, vd::FrameStatus::kOk},
      {"write, the next frame in two pieces apart",
       PQ_REQ_WRITE,
       {{next.substr(0, 5), 0}, {next.substr(5), 10}},
       false,
       vd::FrameStatus::kOk},
      {"write, then the end of the stream", PQ_REQ_WRITE, {}, true, vd::FrameStatus::kClosed},
      {"write, then a cut frame and the end",
       PQ_REQ_WRITE,
       {{next.substr(0, 9), 5}},
       true,
       vd::FrameStatus::kTruncated},
      {"logout, the next frame long after", PQ_REQ_LOGOUT, {{next, 20}}, false, vd::FrameStatus::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string first;
    for (int i = 0; i < vd::FrameReader::kSpinAfterBlocks; ++i) first += pqw::framed(request(c.first_code));
    ASSERT_EQ(::write(sv[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::thread peer([&] {
      for (const Piece& p : c.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
        if (::write(sv[1], p.bytes.data(), p.bytes.size()) != static_cast<ssize_t>(p.bytes.size())) break;
      }
      if (c.close) ::shutdown(sv[1], SHUT_WR);
    });
    vd::FrameReader reader(sv[0], 2000);
    std::array<char, vd::kMaxBody + 1> body{};
    std::size_t len = 0;
    for (int i = 0; i < vd::FrameReader::kSpinAfterBlocks; ++i) {
      ASSERT_EQ(reader.next(body, len), vd::FrameStatus::kOk);
      EXPECT_EQ(static_cast<unsigned char>(body[0]), c.first_code);
    }
    const vd::FrameStatus st = reader.next(body, len);
    EXPECT_EQ(st, c.status);
    if (st == vd::FrameStatus::kOk) {
      EXPECT_EQ(std::string(body.data(), len), request(PQ_REQ_WRITE));
    }
    peer.join();
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

}  // namespace
