// Tests of the protocol module: the record codecs walking their field tables
// give the bytes the hand-written encoders gave (kept here as golden texts),
// decode them back, and the request table yields the same format table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "record_builder.h"
#include "shar/pqi_p.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

using vktest::put;

// Bytes as readable text: a run of 4 or more equal bytes, and any byte that
// is not printable or is '<', as "<hh*count>".
std::string render(const char* p, int n) {
  std::string out;
  for (int i = 0; i < n;) {
    int j = i;
    while (j < n && p[j] == p[i]) ++j;
    auto c = static_cast<unsigned char>(p[i]);
    if (j - i >= 4 || c < 0x20 || c >= 0x7f || c == '<') {
      char buf[32];
      std::snprintf(buf, sizeof buf, "<%02x*%d>", c, j - i);
      out += buf;
      i = j;
    } else {
      out += p[i++];
    }
  }
  return out;
}

// Every field distinct, so that a field out of place shows.
QueueProfile profile() {
  QueueProfile q{};
  put(q.queue_name, "Q1");
  put(q.reserved, "R2");
  put(q.despooler_name, "D3");
  put(q.vendor, "V4");
  put(q.plotter_type, "P");
  put(q.controller_id, "C6");
  put(q.plotter_model, "M7");
  put(q.plotter_switches, "S8 x");
  put(q.media_control, "N");
  put(q.output_mode, "10");
  put(q.plotter_line, "L11");
  put(q.system_queue, "Y12");
  put(q.directory, "/d13");
  put(q.message_interval, "14");
  put(q.message_line, "M15");
  put(q.njt_name, "J16");
  put(q.njt_id, "  17");
  q.pens = 18;
  q.distance = -19;
  q.density = 20;
  q.horizontal_max = 21;
  q.vertical_max = 22;
  q.steps_per_inch = 23;
  q.optimization = 24;
  q.njt_media = 25;
  q.njt_priority = 26;
  q.spare = 27;
  return q;
}

JobRecord job(int id) {
  JobRecord j{};
  put(j.job_file, "/spool/j0042.plt");
  put(j.job_name, "JOB");
  j.job_id = id;
  j.media = 4;
  j.priority = 5;
  j.copies = 6;
  j.released = 7;
  j.active = 8;
  put(j.comment, "a comment");
  return j;
}

const QueueStatus kStatus{31, 32, 33, 34, 35, 36, 37};

// The texts the record encoders produced before they walked field tables.
const char kQueueReplyGolden[] =
    " 132 Q1<00*130> 132 R2<00*130> 132 D3<00*130> 132 V4<00*130> 132 P<00*131> 132 C6<00*130>"
    " 132 M7<00*130> 132 S8 x<00*128> 132 N<00*131> 4 10<00*2> 132 L11<00*129> 132 Y12<00*129>"
    " 132 /d13<00*128> 4 14<00*2> 132 M15<00*129> 4   17 16 J16<00*13>"
    " 18 -19 20 21 22 23 24 25 26 27 99 31 32 33 34 35 36 37 ";
const char kQueueRecordGolden[] =
    " 132 Q1<00*130> 132 R2<00*130> 132 D3<00*130> 132 V4<00*130> 132 P<00*131> 132 C6<00*130>"
    " 132 M7<00*130> 132 S8 x<00*128> 132 N<00*131> 4 10<00*2> 132 L11<00*129> 132 Y12<00*129>"
    " 132 /d13<00*128> 4 14<00*2> 132 M15<00*129> 16 J16<00*13> 4   17"
    " 18 -19 20 21 22 23 24 25 26 ";
const char kJobReplyGolden[] =
    " 132 /spool/j0042.plt<00*116> 16 JOB<00*13> 4   42 44 a comment<00*35> 4 5 6 7 8 11 1 13 ";
const char kJobReplyWideIdGolden[] =
    " 132 /spool/j0042.plt<00*116> 16 JOB<00*13> 4 3456 44 a comment<00*35> 4 5 6 7 8 0 0 0 ";

TEST(WireRecords, EncodersGiveTheGoldenBytesAndDecodeThemBack) {
  char out[4096];
  const QueueProfile q = profile();

  int n = pq_encode_queue_reply(out, sizeof out, q, 99, kStatus);
  ASSERT_EQ(n, 1878);
  EXPECT_EQ(render(out, n), kQueueReplyGolden);
  QueueProfile qb{};
  QueueStatus sb{};
  int index = 0;
  ASSERT_TRUE(pq_decode_queue_reply(out, n, &qb, &index, &sb));
  EXPECT_EQ(std::memcmp(&qb, &q, sizeof q), 0);
  EXPECT_EQ(std::memcmp(&sb, &kStatus, sizeof sb), 0);
  EXPECT_EQ(index, 99);

  n = pq_encode_queue_record(out, sizeof out, q);
  ASSERT_EQ(n, 1851);
  EXPECT_EQ(render(out, n), kQueueRecordGolden);
  ASSERT_TRUE(pq_decode_queue_record(out, n, &qb));
  QueueProfile unsent = q;
  unsent.spare = 0;  // field 27 does not travel
  EXPECT_EQ(std::memcmp(&qb, &unsent, sizeof q), 0);

  n = pq_encode_job_reply(out, sizeof out, job(42), 11, 1, 13);
  ASSERT_EQ(n, 231);
  EXPECT_EQ(render(out, n), kJobReplyGolden);
  JobRecord jb{};
  int count = 0, match = 0, cursor = 0;
  ASSERT_TRUE(pq_decode_job_reply(out, n, &jb, &count, &match, &cursor));
  const JobRecord j = job(42);
  EXPECT_EQ(std::memcmp(&jb, &j, sizeof j), 0);
  EXPECT_EQ(count, 11);
  EXPECT_EQ(match, 1);
  EXPECT_EQ(cursor, 13);

  // An id of more than four digits keeps its last four.
  n = pq_encode_job_reply(out, sizeof out, job(123456), 0, 0, 0);
  EXPECT_EQ(render(out, n), kJobReplyWideIdGolden);
}

TEST(WireRecords, EncodersRefuseWhatDoesNotFit) {
  char out[4096];
  const QueueProfile q = profile();
  for (int cap : {0, 1, 1850, 1851}) {
    int n = pq_encode_queue_record(out, cap, q);
    EXPECT_EQ(n, cap == 1851 ? 1851 : -1) << cap;
  }
}

TEST(WireRecords, CleaningFollowsEachFieldsRule) {
  QueueProfile q{};
  std::memcpy(q.queue_name.data(), "A B   ", 6);  // a word field ends at its blank
  std::memcpy(q.vendor.data(), "A B\0x", 5);      // a text field ends at its NUL
  std::memcpy(q.njt_id.data(), "  9", 3);         // blanks of a text field stay
  q.pens = 0x20202020;                            // integers are not cleaned
  pqw::clean_fields(pqw::kQueueRecord, &q);
  EXPECT_EQ(std::string(q.queue_name.data(), 3), std::string("A\0\0", 3));
  EXPECT_EQ(std::string(q.vendor.data(), 5), std::string("A B\0\0", 5));
  EXPECT_EQ(std::string(q.njt_id.data(), 4), std::string("  9\0", 4));
  EXPECT_EQ(q.pens, 0x20202020);
}

// The format table as it was written out by code before the request table.
struct Formats {
  int code;
  const char* encode;
  const char* decode;
};
constexpr Formats kFormatsGolden[] = {
    {3, " %2d %3s %B ", " %B "},
    {8, " %2d ", " %B %2b %d "},
    {9, " %S ", " %s %6d "},
    {10, " %S %d ", ""},
    {11, " %S ", ""},
    {12, " %S %d ", " %d "},
    {15, " %S %2d ", " %s "},
    {16, " %S %3d ", ""},
    {17, " %2d ", " %b "},
    {18, " %2d %w ", ""},
    {19, " %d ", ""},
    {20, " %2d ", ""},
    {24, " %S %2b %4d ", " %d "},
    {25, " %S %2b %2d ", " %4b %8d "},
    {26, " %d ", " %4b %8d "},
    {27, " %2S %5d ", ""},
    {28, " %2S %d ", ""},
    {29, " %S %b ", ""},
    {30, " %S ", ""},
    {33, " %17b %9d ", ""},
    {34, " %S ", ""},
    {35, " %S ", " %17b %18d "},
    {36, "", " %17b %18d "},
    {37, " %d ", " %17b %18d "},
    {38, " %17b %9d ", ""},
    {39, "", " %B "},
    {40, "", " %B "},
    {41, " %S ", " %d "},
    {42, " %S %2b, %2d ", ""},
    {43, " %S %d ", ""},
    {46, " %s ", ""},
    {47, "", " %B "},
    {48, "", " %B "},
    {49, " %S ", ""},
    {50, " %S ", ""},
    {57, "", "%2d"},
};

TEST(WireRequests, FormatTableIsTheRequestTableByCode) {
  std::size_t g = 0;
  for (int code = 0; code < PQ_REQUEST_CODES; ++code) {
    const PqCmdFormat& e = psCmd[static_cast<std::size_t>(code)];
    if (g < std::size(kFormatsGolden) && kFormatsGolden[g].code == code) {
      EXPECT_STREQ(e.encode, kFormatsGolden[g].encode) << code;
      EXPECT_STREQ(e.decode, kFormatsGolden[g].decode) << code;
      ++g;
    } else {
      EXPECT_STREQ(e.encode, "") << code;
      EXPECT_STREQ(e.decode, "") << code;
    }
  }
  EXPECT_EQ(g, std::size(kFormatsGolden));
}

TEST(WireRequests, RowsAreUniqueAndSayHowAnExchangeFails) {
  std::set<int> codes;
  std::set<std::string> names;
  for (const pqw::RequestRow& r : pqw::kRequests) {
    EXPECT_TRUE(codes.insert(r.code).second) << r.code;
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    // Every argument list the codec would take for the row is one it knows.
    for (const char* f : {r.encode, r.decode}) {
      pqw::ArgList a = pqw::arg_kinds(f, f == r.encode);
      for (int i = 0; i < a.count; ++i) EXPECT_NE(a.kinds[static_cast<std::size_t>(i)], '?') << r.name;
    }
  }
  const std::set<int> fetches{PQ_REQ_FIRST_JOB,   PQ_REQ_NEXT_JOB,   PQ_REQ_GET_QUEUE,
                              PQ_REQ_FIRST_QUEUE, PQ_REQ_NEXT_QUEUE, PQ_REQ_VERSION};
  for (const pqw::RequestRow& r : pqw::kRequests)
    EXPECT_EQ(pqw::failed_status(r.code), fetches.count(r.code) ? PQ_EXCHANGE_FAILED : -1) << r.name;
  EXPECT_EQ(pqw::failed_status(99), -1);
  EXPECT_EQ(pqw::find_request(99), nullptr);
  EXPECT_FALSE(pqw::request<PQ_REQ_LOGIN>().sender == pqw::Sender::kClient);
  EXPECT_EQ(pqw::request<PQ_REQ_PROBE>().reply, pqw::Layout::kNone);
}

// Typed calls are checked against their formats when they are compiled.
static_assert(pqw::args_match<char*, int>(" %S %d ", true));
static_assert(!pqw::args_match<char*>(" %S %d ", true));         // an argument missing
static_assert(!pqw::args_match<int, char*>(" %S %d ", true));    // in the wrong order
static_assert(pqw::args_match<int, const char*>(" %b ", true));  // a block: count, bytes
static_assert(pqw::args_match<char*, int>(" %s ", false));       // a buffer and its capacity
static_assert(!pqw::args_match<char*>(" %s ", false));
static_assert(pqw::args_match<int*, char*, int>(" %B ", false));
static_assert(pqw::args_match<char**>(" %S ", false));
static_assert(!pqw::args_match<char*>(" %S ", false));  // "S" hands back a pointer
static_assert(pqw::args_match<int, int, int, char*>(" %2d %w ", true));
static_assert(pqw::format_of(pqw::kQueueReply).view() == " %17b %18d ");
static_assert(pqw::format_of(pqw::kQueueRecord).view() == " %17b %9d ");
static_assert(pqw::format_of(pqw::kJobReply).view() == " %4b %8d ");

TEST(WireCodec, DecodingPieceByPieceMatchesOneCall) {
  // "w" aligns to 4 from the start of the text, also when decoding resumes
  // part-way.
  char text[64];
  const int len = xiEnStream(text, " %d %w %d ", 7, 3, "abc", 12);
  int whole_n = 0, whole_k = 0, whole_last = 0;
  char* whole_p = nullptr;
  std::string copy(text, static_cast<std::size_t>(len));
  int faults = -1;
  xiDeStreamChecked(copy.data(), static_cast<int>(copy.size()), &faults, " %d %w %d ", &whole_n, &whole_k,
                    &whole_p, &whole_last);
  EXPECT_EQ(faults, 0);

  int pos = 0, n = 0, k = 0, last = 0;
  char* p = nullptr;
  faults = 0;
  xiDeStreamFrom(text, len, &pos, &faults, " %d", &n);
  EXPECT_EQ(pos, 2);
  xiDeStreamFrom(text, len, &pos, &faults, " %w", &k, &p);
  xiDeStreamFrom(text, len, &pos, &faults, " %d ", &last);
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(pos, len);
  EXPECT_EQ(n, whole_n);
  EXPECT_EQ(k, whole_k);
  EXPECT_EQ(std::string(p, 3), std::string(whole_p, 3));
  EXPECT_EQ(last, 12);
  EXPECT_EQ(whole_last, 12);

  // Faults gather over the calls; a text that ends early reports it.
  pos = 0;
  faults = 0;
  xiDeStreamFrom(text, 2, &pos, &faults, " %d", &n);
  xiDeStreamFrom(text, 2, &pos, &faults, " %d", &n);
  EXPECT_NE(faults & STREAM_FAULT_SHORT, 0);
}

}  // namespace
