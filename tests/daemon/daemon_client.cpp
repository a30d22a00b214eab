// Protocol-level client of the daemon tests (see daemon_client.h).
#include "daemon_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "test_support.h"
#include "wire/frame.h"

namespace vdtest {

Client::Client(int port) {
  const int fd = vktest::connect_loopback(port);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

// Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a connection closed by
// the daemon into a false return; without it SIGPIPE could end the test program.
bool Client::send_raw(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t k = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += static_cast<std::size_t>(k);
  }
  return true;
}

// Collects exactly n bytes, however the stream splits them. The timeout applies to each wait and
// not to the whole read, so a slow trickle can take longer than timeout_ms. A close by the peer
// and an error both give false, and the bytes read so far are then already gone from the socket.
static bool read_n(int fd, char* p, std::size_t n, int timeout_ms) {
  std::size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

bool Client::read_reply(int timeout_ms) {
  unsigned char h[3];
  len_ = 0;
  if (!read_n(fd_, reinterpret_cast<char*>(h), 3, timeout_ms)) return false;
  if (!pqw::frame_marked(h)) return false;
  const auto n = static_cast<int>(pqw::frame_length(h));
  if (!read_n(fd_, body_.data(), static_cast<std::size_t>(n), timeout_ms)) return false;
  body_[static_cast<std::size_t>(n)] = '\0';
  len_ = n;
  return true;
}

// A closed connection also polls as readable, so recv decides: 0 or an error means closed, one
// byte means the peer is still sending. That byte is consumed, so a later read_reply() would no
// longer start at a frame boundary.
bool Client::closed_by_peer(int timeout_ms) {
  pollfd pf{fd_, POLLIN, 0};
  if (poll(&pf, 1, timeout_ms) <= 0) return false;
  char c;
  return recv(fd_, &c, 1, 0) <= 0;
}

int Client::status() {
  if (len_ < 20) return -9999;
  char tmp[17];
  // The status is a 16-character text field at offset 4, directly followed by the reply text at
  // 20. It is copied out and terminated so that decoding cannot run on into that text.
  std::memcpy(tmp, body_.data() + 4, 16);
  tmp[16] = '\0';
  int st = -9999;
  xiDeStream(tmp, 16, " %d ", &st);
  return st;
}

static std::string build(int code, const char* fmt, va_list ap) {
  std::string msg(4096, '\0');
  msg[0] = static_cast<char>(code);
  int t = fmt && *fmt ? xiEnStreamV(msg.data() + 20, fmt, ap) : 0;
  msg.resize(static_cast<std::size_t>(t) + 24);
  return pqw::framed(msg);
}

std::string request_frame(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string f = build(code, fmt, ap);
  va_end(ap);
  return f;
}

// The reply stays in the client's one buffer until the next read, so callers must decode text()
// before they send another request.
int Client::request(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string f = build(code, fmt, ap);
  va_end(ap);
  if (!send_raw(f) || !read_reply()) return -9999;
  return status();
}

bool Client::send_only(int code) {
  va_list ap{};
  return send_raw(build(code, "", ap));
}

int Client::login(const char* version, const char* activity, int kind) {
  return request(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, kind, version, "testhost", activity, 0, "");
}

// Add and modify pass the same argument list; only the code and its format differ. Each text field
// is preceded by its width, the reverse of the decoding calls, and the order must follow the
// format, since varargs are not checked against it.
static int send_profile(Client& c, int code, const QueueProfile& p) {
  return c.request(code, psCmd[code].encode, 132, p.queue_name.data(), 132, p.reserved.data(), 132,
                   p.despooler_name.data(), 132, p.vendor.data(), 132, p.plotter_type.data(), 132,
                   p.controller_id.data(), 132, p.plotter_model.data(), 132, p.plotter_switches.data(), 132,
                   p.media_control.data(), 4, p.output_mode.data(), 132, p.plotter_line.data(), 132,
                   p.system_queue.data(), 132, p.directory.data(), 4, p.message_interval.data(), 132,
                   p.message_line.data(), 16, p.njt_name.data(), 4, p.njt_id.data(), p.pens, p.distance,
                   p.density, p.horizontal_max, p.vertical_max, p.steps_per_inch, p.optimization, p.njt_media,
                   p.njt_priority);
}

int add_queue(Client& c, const QueueProfile& p) { return send_profile(c, PQ_REQ_ADD_QUEUE, p); }
int modify_queue(Client& c, const QueueProfile& p) { return send_profile(c, PQ_REQ_MOD_QUEUE, p); }

QueueReply decode_queue(Client& c, int status) {
  QueueReply r;
  r.status = status;
  // Any nonzero status leaves the profile and queue state at their defaults, so tests should look
  // at status first.
  if (status != 0) return r;
  QueueProfile& p = r.profile;
  QueueStatus& s = r.qs;
  int faults = 0;
  // First and next replies are decoded with the get-queue format too. Here each width follows its
  // buffer, and njt_id comes before njt_name, unlike in send_profile().
  xiDeStreamChecked(
      c.text(), c.text_len(), &faults, psCmd[PQ_REQ_GET_QUEUE].decode, p.queue_name.data(), 132,
      p.reserved.data(), 132, p.despooler_name.data(), 132, p.vendor.data(), 132, p.plotter_type.data(), 132,
      p.controller_id.data(), 132, p.plotter_model.data(), 132, p.plotter_switches.data(), 132,
      p.media_control.data(), 132, p.output_mode.data(), 4, p.plotter_line.data(), 132, p.system_queue.data(),
      132, p.directory.data(), 132, p.message_interval.data(), 4, p.message_line.data(), 132, p.njt_id.data(),
      4, p.njt_name.data(), 16, &p.pens, &p.distance, &p.density, &p.horizontal_max, &p.vertical_max,
      &p.steps_per_inch, &p.optimization, &p.njt_media, &p.njt_priority, &p.spare, &r.index, &s.despooler_up,
      &s.despooler_running, &s.job_stopped, &s.word4, &s.closed, &s.stop_requested, &s.autorun);
  EXPECT_EQ(faults, 0) << "queue reply does not match its format";
  return r;
}

QueueReply get_queue(Client& c, const std::string& name) {
  return decode_queue(c, c.request(PQ_REQ_GET_QUEUE, psCmd[PQ_REQ_GET_QUEUE].encode, name.c_str()));
}
QueueReply first_queue(Client& c) { return decode_queue(c, c.request(PQ_REQ_FIRST_QUEUE, "")); }
QueueReply next_queue(Client& c, int cursor) {
  return decode_queue(c, c.request(PQ_REQ_NEXT_QUEUE, psCmd[PQ_REQ_NEXT_QUEUE].encode, cursor));
}

JobReply decode_job(Client& c, int status) {
  JobReply r;
  r.status = status;
  if (status != 0) {
    // A reply with nonzero status is read as a single number, which goes into count.
    xiDeStream(c.text(), c.text_len(), " %d ", &r.count);
    return r;
  }
  // The id arrives as four characters; the fifth byte keeps the terminator that atoi needs. "   1"
  // becomes 1, as atoi skips leading blanks.
  char id[5] = {};
  int faults = 0;
  JobRecord& j = r.job;
  xiDeStreamChecked(c.text(), c.text_len(), &faults, psCmd[PQ_REQ_FIRST_JOB].decode, j.job_file.data(), 132,
                    j.job_name.data(), 16, id, 4, j.comment.data(), 44, &j.media, &j.priority, &j.copies,
                    &j.released, &j.active, &r.count, &r.match, &r.cursor);
  EXPECT_EQ(faults, 0) << "job reply does not match its format";
  j.job_id = atoi(id);
  return r;
}

JobReply first_job(Client& c, const std::string& name, const std::string& id, int media, int priority) {
  char n[16] = {}, i[4] = {};
  std::memcpy(n, name.data(), std::min<std::size_t>(16, name.size()));
  // A given id is right-aligned in blanks, so "1" is sent as "   1"; of a longer one only the
  // first four characters go out. An empty id stays four zero bytes.
  if (!id.empty()) {
    std::memset(i, ' ', 4);
    std::size_t k = std::min<std::size_t>(4, id.size());
    std::memcpy(i + 4 - k, id.data(), k);
  }
  return decode_job(
      c, c.request(PQ_REQ_FIRST_JOB, psCmd[PQ_REQ_FIRST_JOB].encode, "", 16, n, 4, i, media, priority));
}

JobReply next_job(Client& c, int cursor) {
  return decode_job(c, c.request(PQ_REQ_NEXT_JOB, psCmd[PQ_REQ_NEXT_JOB].encode, cursor));
}

std::vector<Listed> list_jobs(Client& c, const std::string& queue) {
  std::vector<Listed> out;
  // The job requests below name no queue: the daemon walks the one last fetched on this
  // connection, so this fetch must come first. A failed fetch returns an empty list, just like a
  // queue without jobs.
  if (get_queue(c, queue).status != 0) return out;
  JobReply r = first_job(c);
  // Any nonzero status ends the walk, including the -9999 of a lost connection.
  while (r.status == 0) {
    // A 16-character name fills its field without a terminator, hence strnlen.
    out.push_back({r.job.job_id, std::string(r.job.job_name.data(), strnlen(r.job.job_name.data(), 16)),
                   r.job.active, r.job.released, r.match, r.job.priority});
    r = next_job(c, r.cursor);
  }
  return out;
}

int upload(Client& c, const std::string& queue, const std::string& data, const JobFields& job) {
  int st = c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, queue.c_str(), 3, 2034);
  if (st < 0) return st;
  // Sends whole 512-byte blocks: 1000 bytes become two, the second with 488 bytes of data and 24
  // zeros. Empty data writes no block but is still closed and submitted.
  for (std::size_t b = 0; b * 512 < data.size(); ++b) {
    char block[512] = {};
    std::memcpy(block, data.data() + b * 512, std::min<std::size_t>(512, data.size() - b * 512));
    st = c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, static_cast<int>(b), 512, 512, block);
    if (st < 0) {
      // The file is closed even after a failed write, with 1 where the normal close passes 0. The
      // caller gets the status of the write, not of this close.
      c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 1);
      return st;
    }
  }
  st = c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0);
  if (st < 0) return st;
  char name[16] = {}, comment[44] = {};
  std::memcpy(name, job.name.data(), std::min<std::size_t>(16, job.name.size()));
  std::memcpy(comment, job.comment.data(), std::min<std::size_t>(44, job.comment.size()));
  return c.request(PQ_REQ_SUBMIT, psCmd[PQ_REQ_SUBMIT].encode, queue.c_str(), 16, name, 44, comment,
                   job.media, job.priority, job.copies, job.released);
}

std::string upload_frames(const std::string& queue, const std::string& data, const JobFields& job,
                          const std::string& submit_queue) {
  std::string out = request_frame(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, queue.c_str(), 3, 2034);
  for (std::size_t b = 0; b * 512 < data.size(); ++b) {
    char block[512] = {};
    std::memcpy(block, data.data() + b * 512, std::min<std::size_t>(512, data.size() - b * 512));
    out += request_frame(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, static_cast<int>(b), 512, 512, block);
  }
  out += request_frame(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0);
  char name[16] = {}, comment[44] = {};
  std::memcpy(name, job.name.data(), std::min<std::size_t>(16, job.name.size()));
  std::memcpy(comment, job.comment.data(), std::min<std::size_t>(44, job.comment.size()));
  const std::string& sq = submit_queue.empty() ? queue : submit_queue;
  out += request_frame(PQ_REQ_SUBMIT, psCmd[PQ_REQ_SUBMIT].encode, sq.c_str(), 16, name, 44, comment,
                       job.media, job.priority, job.copies, job.released);
  return out;
}

int upload_replies(const std::string& data) { return static_cast<int>((data.size() + 511) / 512) + 3; }

int download(Client& c, const std::string& queue, int id, std::string& out) {
  out.clear();
  int st = c.request(PQ_REQ_OPEN, psCmd[PQ_REQ_OPEN].encode, queue.c_str(), id, 1, 2034);
  if (st < 0) return st;
  // Only a negative read status ends the loop. Whole blocks are appended, so out includes the zero
  // padding that upload() added and its size is a multiple of 512.
  for (int b = 0;; ++b) {
    st = c.request(PQ_REQ_READ, psCmd[PQ_REQ_READ].encode, b, 512);
    if (st < 0) break;
    char block[512];
    int faults = 0;
    xiDeStreamChecked(c.text(), c.text_len(), &faults, psCmd[PQ_REQ_READ].decode, block, 512);
    EXPECT_EQ(faults, 0);
    out.append(block, 512);
  }
  c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0);
  return st;
}

int start(Client& c, const std::string& queue, std::string* message) {
  int st = c.request(PQ_REQ_START, psCmd[PQ_REQ_START].encode, queue.c_str());
  // The text is decoded whatever the status is, because a refused start explains itself there. The
  // six numbers are read only because the format has them.
  if (message) {
    char msg[132] = {};
    int w[6];
    xiDeStream(c.text(), c.text_len(), psCmd[PQ_REQ_START].decode, msg, 132, &w[0], &w[1], &w[2], &w[3],
               &w[4], &w[5]);
    *message = msg;
  }
  return st;
}

// In the tests timing 0, 1 and 2 mean at once, end of plot and end of job, and action 0, 1 and 2
// mean stop, down and kill.
int stop(Client& c, const std::string& queue, int timing, int action) {
  return c.request(PQ_REQ_STOP, psCmd[PQ_REQ_STOP].encode, queue.c_str(), pq_stop_word(timing, action));
}
int reset_stops(Client& c, const std::string& queue) {
  return c.request(PQ_REQ_RESET_STOPS, psCmd[PQ_REQ_RESET_STOPS].encode, queue.c_str());
}
// Choices are 1 continue, 2 start over, 3 delete, 4 retain held. The value is sent unchecked so
// that tests can see others refused.
int restart(Client& c, const std::string& queue, int choice) {
  return c.request(PQ_REQ_RESTART, psCmd[PQ_REQ_RESTART].encode, queue.c_str(), choice);
}

std::string plot_data(std::size_t n, char fill) {
  std::string s(n, fill);
  if (n) s[0] = static_cast<char>(0xF3);
  // Puts a letter at every 97th position: 'a' at 1, 'b' at 98, 'c' at 195, and 'a' again at 2523.
  // As 97 does not divide 512, neighbouring blocks differ and a swapped or repeated one shows up
  // in a comparison.
  for (std::size_t i = 1; i < n; i += 97) s[i] = static_cast<char>('a' + (i / 97) % 26);
  return s;
}

}  // namespace vdtest
