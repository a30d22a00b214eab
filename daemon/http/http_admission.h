// The HTTP listener's front: connection admission and the request-head
// reader, one thread that accepts, checks each connection against the
// admission rule of the plot port and a per-address cap, and reads the heads
// of all of them at once; and the queue of complete requests it hands to
// the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "access.h"
#include "http_server.h"
#include "http_stream.h"
#include "http_tally.h"

namespace vd {

// A connection accepted and not yet answered.
struct PendingRequest {
  int fd = -1;
  std::string who;   // the peer's address as text
  std::string head;  // the bytes of the request head read so far
  HttpClock::time_point accepted, last_byte;
};

// What the accepting thread and the workers share: the complete requests
// waiting for a worker, and every connection accepted and not yet closed,
// by address. Safe to use from any thread.
class RequestQueue {
 public:
  explicit RequestQueue(int limit) : limit_(limit) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Queues r for a worker; false (r left as it was) when limit requests
  // wait already.
  bool push(PendingRequest& r);
  // The next request, waiting for one; false once closed with none left.
  bool pop(PendingRequest& r);
  // Wakes the workers for the end: pop answers what is queued, then false.
  void close();
  // Closes the connections of the requests still queued.
  void close_left();

  // One more connection of who, and how many who holds.
  void add(const std::string& who);
  int held_by(const std::string& who);
  // One connection of who fewer; done before the connection is closed, so
  // that a client's next connection finds its place free.
  void forget(const std::string& who);

 private:
  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PendingRequest> ready_;
  bool done_ = false;
  std::map<std::string, int> by_address_;
};

// The accepting thread and the listening socket.
class HttpAdmission {
 public:
  HttpAdmission(const HttpConfig& cfg, RequestQueue& queue, HttpTally& tally,
                const std::atomic<bool>& stopping)
      : cfg_(cfg), queue_(queue), tally_(tally), stopping_(stopping) {}
  ~HttpAdmission();  // closes the listening socket
  HttpAdmission(const HttpAdmission&) = delete;
  HttpAdmission& operator=(const HttpAdmission&) = delete;

  // Reads the --allow and --allow-operator entries and binds the port.
  // false with err set.
  bool open(std::string& err);
  // Starts the accepting thread, which runs until stopping is set.
  void start();
  // Waits for the accepting thread to end (stopping set); it closes the
  // connections still sending their heads.
  void join();
  // Closes the listening socket.
  void close();
  // The bound port.
  int port() const { return port_; }

 private:
  using Waiting = std::list<PendingRequest>;

  bool bind_listener(std::string& err);
  void accept_and_read_heads();
  HttpClock::time_point deadline(const PendingRequest& w) const;
  void accept_new(Waiting& waiting);
  bool make_room(Waiting& waiting, const std::string& who);
  void read_head(Waiting& waiting, Waiting::iterator w);
  void time_out(Waiting& waiting, Waiting::iterator w, const char* why);
  void drop(Waiting& waiting, Waiting::iterator w);

  const HttpConfig& cfg_;
  RequestQueue& queue_;
  HttpTally& tally_;
  const std::atomic<bool>& stopping_;
  AccessList access_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  HttpClock::time_point accept_rest_until_{};  // the accepting thread's own
};

}  // namespace vd
