// Tests of the shared records' wire forms: round trips, field order on the
// wire, the job id text, and refusal of malformed texts.
#include "shar/pq_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "record_builder.h"
#include "wire/field_text.h"

namespace {

using vktest::put;

// The sample profile shared by the queue tests here. The length 5 given for plotter_switches
// carries the string past its embedded NUL, where a plain literal would stop at "A B". The njt_id
// is right-aligned in its four characters. Text fields not named here and the three integers left
// out stay zero, which shows as "0 0 0" in the expected tails.
QueueProfile profile() {
  QueueProfile q = vktest::profile_of({{"queue_name", "LP1"},
                                       {"despooler_name", "CC5"},
                                       {"vendor", "CALCOMP"},
                                       {"plotter_switches", std::string("A B\0C", 5)},
                                       {"output_mode", "3"},
                                       {"directory", "/plots/out"},
                                       {"message_interval", "15"},
                                       {"njt_name", "NAME"},
                                       {"njt_id", "   9"}});
  q.pens = 8;
  q.distance = -1;
  q.density = 6250;
  q.optimization = 1;
  q.njt_media = 2;
  q.njt_priority = 3;
  q.spare = -77;
  return q;
}

TEST(RecordWire, QueueReplyRoundTrip) {
  QueueProfile q = profile();
  QueueStatus s{1, 0, 1, 99, 1, 0, 2};
  std::string text(4096, '\0');
  int n = pq_encode_queue_reply(text.data(), 4096, q, 12, s);
  ASSERT_GT(n, 0);
  // Cut to the returned length, otherwise the tail comparison would look at the unused zero bytes
  // of the buffer.
  text.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(text.substr(0, 8), " 132 LP1");
  // Field 17 (4 bytes) precedes field 16 (16 bytes) on the wire.
  EXPECT_LT(text.find(" 4    9 16 NAME"), text.size());
  // The ten integers of the profile come first, from pens 8 to spare -77, then the index 12, then
  // the seven status values in their declared order.
  const std::string tail = " 8 -1 6250 0 0 0 1 2 3 -77 12 1 0 1 99 1 0 2 ";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  QueueProfile back{};
  QueueStatus sback{};
  int index = 0;
  ASSERT_TRUE(pq_decode_queue_reply(text.data(), n, &back, &index, &sback));
  // Compares whole structs, so the bytes behind each text's end must come back the same too, not
  // just the visible text.
  EXPECT_EQ(std::memcmp(&back, &q, sizeof q), 0);
  EXPECT_EQ(std::memcmp(&sback, &s, sizeof s), 0);
  EXPECT_EQ(index, 12);
}

TEST(RecordWire, QueueRecordRoundTripOmitsTheSpare) {
  QueueProfile q = profile();
  std::string text(4096, '\0');
  int n = pq_encode_queue_record(text.data(), 4096, q);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  // find returns npos, the largest size, when the text is absent, so "less than size" means
  // "found".
  EXPECT_LT(text.find(" 16 NAME"), text.size());
  // Ends at njt_priority 3: neither the spare -77 nor an index or status follows, unlike in the
  // queue reply.
  const std::string tail = " 8 -1 6250 0 0 0 1 2 3 ";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  QueueProfile back{};
  ASSERT_TRUE(pq_decode_queue_record(text.data(), n, &back));
  // The spare is not on the wire, so the expected value is 0 and not the -77 that was encoded.
  q.spare = 0;
  EXPECT_EQ(std::memcmp(&back, &q, sizeof q), 0);
}

TEST(RecordWire, JobReplyRoundTripAndIdText) {
  // The id given, its four characters on the wire, and the id decoded from them. Shorter ids are
  // padded with blanks on the left; 12345 keeps only "2345" and comes back as 2345.
  struct Case {
    int id;
    const char* text;
    int back;
  };
  for (Case c : {Case{42, "  42", 42}, Case{9999, "9999", 9999}, Case{12345, "2345", 2345},
                 Case{1, "   1", 1}, Case{0, "   0", 0}}) {
    // Exactly four characters with no room for a NUL, hence the explicit length when the string is
    // built.
    char t[4];
    pqw::job_id_text(c.id, t);
    EXPECT_EQ(std::string(t, 4), c.text);
    JobRecord j{};
    put(j.job_file, "/spool/q1/00042.plt");
    put(j.job_name, "PLOT1");
    j.job_id = c.id;
    j.media = 1;
    j.priority = 50;
    j.copies = 3;
    j.released = 1;
    j.active = 1;
    put(j.comment, "note");
    std::string text(4096, '\0');
    int n = pq_encode_job_reply(text.data(), 4096, j, 6, 1, 17);
    ASSERT_GT(n, 0);
    // The id block, length 4, must stand directly before the comment block, length 44.
    EXPECT_LT(std::string(text.data(), n).find(std::string(" 4 ") + c.text + " 44 note"),
              static_cast<std::size_t>(n));
    JobRecord back{};
    int count = 0, match = 0, cursor = 0;
    ASSERT_TRUE(pq_decode_job_reply(text.data(), n, &back, &count, &match, &cursor));
    // Only the id may differ after the round trip, and only when it has more than four digits.
    j.job_id = c.back;
    EXPECT_EQ(std::memcmp(&back, &j, sizeof j), 0);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(cursor, 17);
  }
}

TEST(RecordWire, MalformedTextsAreRefusedAndLeaveTheDestination) {
  QueueProfile q = profile();
  QueueStatus s{};
  std::string good(4096, '\0');
  int n = pq_encode_queue_reply(good.data(), 4096, q, 1, s);
  good.resize(static_cast<std::size_t>(n));
  // Besides the empty text, the cut at 200 bytes falls inside the second block, as the first takes
  // 5 + 132 = 137 bytes. Dropping the last two bytes removes just the final status number.
  std::vector<std::string> bad = {
      "",
      good.substr(0, 200),
      good.substr(0, good.size() - 2),
      " 133 " + good.substr(5),    // first block longer than its field
      " 99999 " + good.substr(5),  // block length past the text
      " x" + good.substr(2),       // length that is not a number
  };
  for (std::string t : bad) {
    QueueProfile dest{};
    // A fill that no decoded text would produce, so that even a partial write before the refusal
    // shows. The index 5 serves the same purpose.
    std::memset(&dest, 'Z', sizeof dest);
    QueueProfile before = dest;
    int index = 5;
    // The status pointer is null, yet a text lacking its last status number must still be refused.
    EXPECT_FALSE(pq_decode_queue_reply(t.data(), static_cast<int>(t.size()), &dest, &index, nullptr));
    EXPECT_EQ(std::memcmp(&dest, &before, sizeof dest), 0);
    EXPECT_EQ(index, 5);
  }
  // The encoders refuse a buffer that cannot hold the text.
  char small[100];
  // The first block alone needs 137 bytes in either reply, more than the 100 available.
  EXPECT_EQ(pq_encode_queue_reply(small, sizeof small, q, 1, s), -1);
  EXPECT_EQ(pq_encode_job_reply(small, sizeof small, JobRecord{}, 0, 0, 0), -1);
}

TEST(Records, ClearAndDefaults) {
  // qinfo and qustat are shared globals, so they are dirtied first to prove that the clearing does
  // the work.
  qinfo.pens = 3;
  qinfo.queue_name[0] = 'Q';
  pq_clear(qinfo);
  QueueProfile z{};
  EXPECT_EQ(std::memcmp(&qinfo, &z, sizeof z), 0);
  qustat.closed = 1;
  pq_clear(qustat);
  EXPECT_EQ(qustat.closed, 0);
  // The exact sums leave no room for padding, which the memcmp comparisons of whole records rely
  // on.
  EXPECT_EQ(sizeof(QueueProfile), 13 * 132 + 3 * 4 + 16 + 10 * 4);
  EXPECT_EQ(sizeof(JobRecord), 132 + 16 + 6 * 4 + 44);
  EXPECT_TRUE(pq_mode_needs_line(PQ_MODE_TAPE_DISK));
  EXPECT_FALSE(pq_mode_needs_line(PQ_MODE_SYSQUEUE));
  EXPECT_TRUE(pq_mode_needs_queue(PQ_MODE_SYSQUEUE_DISK));
  EXPECT_TRUE(pq_mode_needs_directory(PQ_MODE_DIRECT_DISK));
  EXPECT_FALSE(pq_mode_needs_directory(PQ_MODE_DIRECT));
  // The table is indexed by menu choice minus one: entry 1 is GERBER choice 2, the disk file.
  EXPECT_EQ(PQ_GERBER_MODE_CODES[1], PQ_MODE_DISK);
  EXPECT_TRUE(pq_is_nt_server(14));
  EXPECT_TRUE(pq_is_nt_server(15));
  EXPECT_FALSE(pq_is_nt_server(13));
}

TEST(Records, OutputModeTable) {
  // A null menu text means the mode is not offered in that menu; only mode 3 appears in both,
  // under different numbers.
  struct Row {
    int code;
    const char* menu;
    const char* gerber;
    bool line, queue, dir;
  };
  const Row rows[] = {
      {1, "1 = Direct", nullptr, true, false, false},
      {2, "2 = System Queue", nullptr, false, true, false},
      {3, "3 = Disk File", "2 = Disk File", false, false, true},
      {4, "4 = Both Direct And File", nullptr, true, false, true},
      {5, "5 = Both Queue And File", nullptr, false, true, true},
      {6, nullptr, "1 = Magnetic Tape", true, false, false},
      {7, nullptr, "3 = Both Tape And File", true, false, true},
  };
  // Stops the test on a size mismatch, because the loop below indexes both tables with the same i.
  ASSERT_EQ(PQ_OUTPUT_MODES.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.code);
    const PqOutputMode& m = PQ_OUTPUT_MODES[i];
    EXPECT_EQ(m.code, r.code);
    EXPECT_EQ(m.menu == nullptr, r.menu == nullptr);
    if (r.menu != nullptr && m.menu != nullptr) {
      EXPECT_STREQ(m.menu, r.menu);
    }
    EXPECT_EQ(m.gerber_menu == nullptr, r.gerber == nullptr);
    if (r.gerber != nullptr && m.gerber_menu != nullptr) {
      EXPECT_STREQ(m.gerber_menu, r.gerber);
    }
    EXPECT_EQ(pq_mode_needs_line(r.code), r.line);
    EXPECT_EQ(pq_mode_needs_queue(r.code), r.queue);
    EXPECT_EQ(pq_mode_needs_directory(r.code), r.dir);
  }
  // GERBER menu choices 1-3 are stored as 6, 3 and 7.
  EXPECT_EQ(PQ_GERBER_MODE_CODES, (std::array<int, 3>{6, 3, 7}));
  EXPECT_EQ(PQ_DEFAULT_OUTPUT_MODE, 2);
  EXPECT_EQ(PQ_DEFAULT_PLOTTER_TYPE, 'P');
  EXPECT_EQ(PQ_DEFAULT_PENS, 8);
  EXPECT_EQ(PQ_DEFAULT_GERBER_APERTURES, 24);
  EXPECT_EQ(PQ_DEFAULT_DENSITY, 1600);
  EXPECT_EQ(PQ_NONCONTINUOUS_DISTANCE, 255);
}

}  // namespace
