// The request catalogue tests' shared pieces: reply texts as the daemon
// encodes them, sample records, and the fixture that clears the request state.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

#include "fake_peer.h"
#include "record_builder.h"
#include "shar/pqi_p.h"
#include "wire/records.h"

namespace pqi_p_test {

using vkpeer::Connection;
using vkpeer::FakePeer;
using vkpeer::Reply;

// A field of width w holding s, padded with pad.
inline std::string blk(const std::string& s, std::size_t w, char pad = '\0') {
  // Longer text is cut and shorter text padded, so the result is always w bytes: blk("LP1", 5) is
  // LP1 and two zero bytes.
  std::string out = s.substr(0, w);
  out.resize(w, pad);
  return out;
}

using vktest::put;

// Keeps the full width, padding included, so a field can be compared with blk's result byte for
// byte.
template <std::size_t N>
inline std::string str(const std::array<char, N>& f) {
  return std::string(f.data(), N);
}

// A queue reply text as the daemon encodes it.
inline std::string queue_reply(const QueueProfile& q, int index, const QueueStatus& s) {
  // The encoder writes into a 4096-byte buffer and the string is then cut to the length it
  // returns. A negative result gives an empty reply.
  std::string out(4096, '\0');
  int n = pq_encode_queue_reply(out.data(), static_cast<int>(out.size()), q, index, s);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// Works as queue_reply does; count, match and cursor are the caller's, so a test can set up any
// walk position.
inline std::string job_reply(const JobRecord& j, int count, int match, int cursor) {
  std::string out(4096, '\0');
  int n = pq_encode_job_reply(out.data(), static_cast<int>(out.size()), j, count, match, cursor);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// The numeric fields set here all have different values, so two fields swapped in encoding or
// decoding cannot compare equal.
inline QueueProfile sample_queue() {
  QueueProfile q = vktest::profile_of({{"queue_name", "LP1"},
                                       {"despooler_name", "HPGL"},
                                       {"vendor", "HEWLETT-PACKARD"},
                                       {"plotter_type", "P"},
                                       {"output_mode", "2"},
                                       {"system_queue", "LPQ"},
                                       {"njt_name", "NEXTJOB"},
                                       {"njt_id", "  42"}});
  q.pens = 8;
  q.distance = 255;
  q.density = 1600;
  q.horizontal_max = 11;
  q.vertical_max = 12;
  q.steps_per_inch = 13;
  q.optimization = 3;
  q.njt_media = 4;
  q.njt_priority = 50;
  q.spare = 77;
  return q;
}

// The records are globals that outlive a test, so they are cleared before each one along with the
// request state.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    pq_reset_request_state();
    pq_clear(qinfo);
    pq_clear(qustat);
    pq_clear(jbinfo);
    pq_clear(cmdtem);
  }
};

// The id also goes into the file and job names, which tells jobs apart: id 7 gives /spool/lp1/j7
// and PLOT7.
inline JobRecord sample_job(int id) {
  JobRecord j{};
  put(j.job_file, "/spool/lp1/j" + std::to_string(id));
  put(j.job_name, "PLOT" + std::to_string(id));
  j.job_id = id;
  j.media = 1;
  j.priority = 50;
  j.copies = 2;
  j.released = 1;
  j.active = 0;
  put(j.comment, "a comment");
  return j;
}

}  // namespace pqi_p_test
