// A protocol-level client for the daemon tests: frames, requests encoded
// with the client's request table and the stream codec, replies decoded the
// same way, and short-hands for the common request sequences.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "record_builder.h"
#include "shar/pq_records.h"
#include "shar/pqi_p.h"
#include "test_support.h"
#include "wire/stream.h"

namespace vdtest {

// One TCP connection to a daemon on 127.0.0.1.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends request code with its text encoded under fmt and waits for the
  // reply. Returns the status word, or -9999 when no reply came.
  int request(int code, const char* fmt, ...);
  // Sends a request and expects no reply (the probe).
  bool send_only(int code);
  // The text of the last reply (writable, for the codec's "S").
  char* text() { return body_.data() + 20; }
  int text_len() const { return len_ > 20 ? len_ - 20 : 0; }
  int body_len() const { return len_; }

  // Raw access for malformed-input tests.
  bool send_raw(const std::string& bytes);
  // Reads one reply frame; false when the connection closed or timed out.
  bool read_reply(int timeout_ms = 5000);
  // True when the peer has closed the connection (within timeout_ms).
  bool closed_by_peer(int timeout_ms = 5000);
  int status();

  int login(const char* version = "VKv10.0p11a", const char* activity = "Testing.", int kind = 2);
  int logout() { return request(PQ_REQ_LOGOUT, ""); }

 private:
  int fd_ = -1;
  std::array<char, 4097> body_{};
  int len_ = 0;
};

// The frame of request code with its text encoded under fmt, for a test
// that sends several requests in one write.
std::string request_frame(int code, const char* fmt, ...);

using vktest::make_profile;

int add_queue(Client& c, const QueueProfile& p);
int modify_queue(Client& c, const QueueProfile& p);

struct QueueReply {
  int status = 0;
  QueueProfile profile{};
  int index = 0;
  QueueStatus qs{};
};
QueueReply decode_queue(Client& c, int status);
QueueReply get_queue(Client& c, const std::string& name);
QueueReply first_queue(Client& c);
QueueReply next_queue(Client& c, int cursor);

struct JobReply {
  int status = 0;
  JobRecord job{};
  int count = 0, match = 0, cursor = 0;
};
JobReply decode_job(Client& c, int status);
// First-job request with a selection (name, id text of up to 4, media, priority).
JobReply first_job(Client& c, const std::string& name = "", const std::string& id = "", int media = 0,
                   int priority = 0);
JobReply next_job(Client& c, int cursor);

struct Listed {
  int id;
  std::string name;
  int active, released, match, priority;
};
// Fetches the queue and walks all its jobs.
std::vector<Listed> list_jobs(Client& c, const std::string& queue);

struct JobFields {
  std::string name;
  int media = 1, priority = 50, copies = 1, released = 1;
  std::string comment;
};
// Creates, writes, closes and submits a job file of data (padded to 512).
// Returns the submit status (the job id) or the first failing status.
int upload(Client& c, const std::string& queue, const std::string& data, const JobFields& job = {});
// The requests of upload (create, the blocks, the keeping close, the
// submit) as frames for one write, with the queue the submit names (the
// create's when empty); upload_replies(data) replies answer them.
std::string upload_frames(const std::string& queue, const std::string& data, const JobFields& job = {},
                          const std::string& submit_queue = "");
int upload_replies(const std::string& data);
// Opens and reads a job's file until -23. Returns the status that ended it.
int download(Client& c, const std::string& queue, int id, std::string& out);

int start(Client& c, const std::string& queue, std::string* message = nullptr);
int stop(Client& c, const std::string& queue, int timing, int action);
int reset_stops(Client& c, const std::string& queue);
int restart(Client& c, const std::string& queue, int choice);

// A plot file of n bytes: first byte 0xF3, the rest a repeating pattern.
std::string plot_data(std::size_t n, char fill = 'p');

// Polls cond every 10 ms until it holds or timeout_ms passed.
using vktest::wait_for;

}  // namespace vdtest
