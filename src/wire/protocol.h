// The plot daemon protocol, one home for both sides of the wire: frame and
// message layout, the request codes, the request table (code, name, formats,
// the record layout each direction carries, who may send it, the status of a
// failed exchange), and the field tables of the records with the codec that
// walks them. The client's request catalogue and the daemon's handlers both
// use this module; neither writes a layout of its own.
//
// Frame, both directions: the marker 0x1E, the body length as an unsigned
// 16-bit number, low byte first, then the body. Request body: the code byte,
// 19 zero bytes, the text at offset 20, 4 zero bytes. Reply body: 4 bytes not
// interpreted, the status word " %d " in 16 bytes at offset 4, the text at 20.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "wire/records.h"

namespace pqw {

// ---- Frame and message layout ----

inline constexpr unsigned char kFrameMarker = 0x1E;
inline constexpr int kFrameHeader = 3;                            // marker, two length bytes
inline constexpr int kMessageArea = 4096;                         // largest body received; one frame buffer
inline constexpr int kMaxSendBody = kMessageArea - kFrameHeader;  // 4,093: a sent frame fits the buffer
inline constexpr int kStatusOffset = 4;
inline constexpr int kStatusSize = 16;
inline constexpr const char kStatusFormat[] = " %d ";  // the status word's text
inline constexpr int kTextOffset = 20;
inline constexpr int kTextTrailer = 4;                                // zero bytes after a request's text
inline constexpr int kEmptyRequest = kTextOffset + kTextTrailer;      // 24: a request without text
inline constexpr int kMaxRequestText = kMaxSendBody - kEmptyRequest;  // 4,069
inline constexpr int kMaxReplyText = kMessageArea - kEmptyRequest;    // 4,072: the daemon's replies
inline constexpr int kBlockSize = 512;  // job file block of the transfer requests
// The most blocks a job file has: 1 GiB, the largest file a node holds. A
// read of block kMaxJobBlocks is past the end of every job file.
inline constexpr int kMaxJobBlocks = 1 << 21;
// The login reply block of a daemon serving a connection's requests in
// arrival order: the prefix, then how many block requests a transfer may
// keep in flight (decimal, 1 to kMaxWindow). Any other block: serial.
inline constexpr const char kWindowPrefix[] = "VIRADER WINDOW=";
inline constexpr int kMaxWindow = 64;

}  // namespace pqw

// Request codes.
enum : int {
  PQ_REQ_LOGIN = 3,
  PQ_REQ_LOGOUT = 4,
  PQ_REQ_START = 9,
  PQ_REQ_STOP = 10,
  PQ_REQ_RESET_STOPS = 11,
  PQ_REQ_RESTART = 12,
  PQ_REQ_CREATE = 15,
  PQ_REQ_OPEN = 16,
  PQ_REQ_READ = 17,
  PQ_REQ_WRITE = 18,
  PQ_REQ_CLOSE = 19,
  PQ_REQ_SUBMIT = 24,
  PQ_REQ_FIRST_JOB = 25,
  PQ_REQ_NEXT_JOB = 26,
  PQ_REQ_MOD_JOB = 27,
  PQ_REQ_MOVE_JOB = 28,
  PQ_REQ_DEL_JOB = 29,
  PQ_REQ_PURGE = 30,
  PQ_REQ_ADD_QUEUE = 33,
  PQ_REQ_DEL_QUEUE = 34,
  PQ_REQ_GET_QUEUE = 35,
  PQ_REQ_FIRST_QUEUE = 36,
  PQ_REQ_NEXT_QUEUE = 37,
  PQ_REQ_MOD_QUEUE = 38,
  PQ_REQ_SET_NJT = 42,
  PQ_REQ_SET_CLOSED = 43,
  PQ_REQ_ACTION = 46,
  PQ_REQ_USERS_FIRST = 47,
  PQ_REQ_USERS_NEXT = 48,
  PQ_REQ_SET_DIR = 49,
  PQ_REQ_SET_MCL = 50,
  PQ_REQ_TERMINATE = 55,
  PQ_REQ_VERSION = 57,
  PQ_REQ_PROBE = 250,
};

// Status the fetch requests report when no reply came (or it was malformed).
inline constexpr int PQ_EXCHANGE_FAILED = -120;

namespace pqw {

// What a direction of a request carries: nothing, an argument list under the
// format, or one of the records below.
enum class Layout { kNone, kArgs, kQueueRecord, kQueueReply, kJobReply };

// The client kinds a login names, as the users list shows them: 1 "VK",
// 2 "QADMIN", 3 "Despooler", any other value "Unknown".
constexpr const char* client_kind_name(int kind) {
  switch (kind) {
    case 1:
      return "VK";
    case 2:
      return "QADMIN";
    case 3:
      return "Despooler";
    default:
      return "Unknown";
  }
}

// Who may send a request: anyone (no login needed), a logged-in client, or
// only an operator.
enum class Sender { kAnyone, kClient, kOperator };

struct RequestRow {
  int code;
  const char* name;
  const char* encode;  // request text format ("" none)
  const char* decode;  // reply text format ("" none)
  Layout request;
  Layout reply;
  Sender sender;
  bool sent;   // false: in the format table, never sent by the client
  int failed;  // the entry point's status when the exchange fails
};

constexpr int kFailed = -1;

// The request table. Codes 8, 20, 39, 40 and 41 keep their formats but are
// never sent and have no daemon handler; the probe gets no reply.
inline constexpr RequestRow kRequests[] = {
    // clang-format off
  // code                name                      encode           decode           request               reply                sender              sent   failed
  {PQ_REQ_LOGIN,       "login",                  " %2d %3s %B ",  " %B ",          Layout::kArgs,        Layout::kArgs,       Sender::kAnyone,    true,  kFailed},
  {PQ_REQ_LOGOUT,      "logout",                 "",              "",              Layout::kNone,        Layout::kNone,       Sender::kAnyone,    true,  kFailed},
  {8,                  "code 8",                 " %2d ",         " %B %2b %d ",   Layout::kArgs,        Layout::kArgs,       Sender::kClient,    false, kFailed},
  {PQ_REQ_START,       "start despooler",        " %S ",          " %s %6d ",      Layout::kArgs,        Layout::kArgs,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_STOP,        "stop despooler",         " %S %d ",       "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_RESET_STOPS, "reset stops",            " %S ",          "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_RESTART,     "restart job",            " %S %d ",       " %d ",          Layout::kArgs,        Layout::kArgs,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_CREATE,      "create job file",        " %S %2d ",      " %s ",          Layout::kArgs,        Layout::kArgs,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_OPEN,        "open job file",          " %S %3d ",      "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_READ,        "read block",             " %2d ",         " %b ",          Layout::kArgs,        Layout::kArgs,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_WRITE,       "write block",            " %2d %w ",      "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_CLOSE,       "close job file",         " %d ",          "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    true,  kFailed},
  {20,                 "code 20",                " %2d ",         "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    false, kFailed},
  {PQ_REQ_SUBMIT,      "submit job",             " %S %2b %4d ",  " %d ",          Layout::kArgs,        Layout::kArgs,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_FIRST_JOB,   "first job",              " %S %2b %2d ",  " %4b %8d ",     Layout::kArgs,        Layout::kJobReply,   Sender::kClient,    true,  PQ_EXCHANGE_FAILED},
  {PQ_REQ_NEXT_JOB,    "next job",               " %d ",          " %4b %8d ",     Layout::kArgs,        Layout::kJobReply,   Sender::kClient,    true,  PQ_EXCHANGE_FAILED},
  {PQ_REQ_MOD_JOB,     "modify job",             " %2S %5d ",     "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_MOVE_JOB,    "move job",               " %2S %d ",      "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_DEL_JOB,     "delete job",             " %S %b ",       "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_PURGE,       "purge queue",            " %S ",          "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_ADD_QUEUE,   "add queue",              " %17b %9d ",    "",              Layout::kQueueRecord, Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_DEL_QUEUE,   "delete queue",           " %S ",          "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_GET_QUEUE,   "get queue",              " %S ",          " %17b %18d ",   Layout::kArgs,        Layout::kQueueReply, Sender::kClient,    true,  PQ_EXCHANGE_FAILED},
  {PQ_REQ_FIRST_QUEUE, "first queue",            "",              " %17b %18d ",   Layout::kNone,        Layout::kQueueReply, Sender::kClient,    true,  PQ_EXCHANGE_FAILED},
  {PQ_REQ_NEXT_QUEUE,  "next queue",             " %d ",          " %17b %18d ",   Layout::kArgs,        Layout::kQueueReply, Sender::kClient,    true,  PQ_EXCHANGE_FAILED},
  {PQ_REQ_MOD_QUEUE,   "modify queue",           " %17b %9d ",    "",              Layout::kQueueRecord, Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {39,                 "code 39",                "",              " %B ",          Layout::kNone,        Layout::kArgs,       Sender::kClient,    false, kFailed},
  {40,                 "code 40",                "",              " %B ",          Layout::kNone,        Layout::kArgs,       Sender::kClient,    false, kFailed},
  {41,                 "code 41",                " %S ",          " %d ",          Layout::kArgs,        Layout::kArgs,       Sender::kClient,    false, kFailed},
  {PQ_REQ_SET_NJT,     "set next job template",  " %S %2b, %2d ", "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_SET_CLOSED,  "set closed",             " %S %d ",       "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_ACTION,      "activity",               " %s ",          "",              Layout::kArgs,        Layout::kNone,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_USERS_FIRST, "users list",             "",              " %B ",          Layout::kNone,        Layout::kArgs,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_USERS_NEXT,  "users list packet",      "",              " %B ",          Layout::kNone,        Layout::kArgs,       Sender::kClient,    true,  kFailed},
  {PQ_REQ_SET_DIR,     "set all directories",    " %S ",          "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_SET_MCL,     "set all message lines",  " %S ",          "",              Layout::kArgs,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_TERMINATE,   "terminate",              "",              "",              Layout::kNone,        Layout::kNone,       Sender::kOperator,  true,  kFailed},
  {PQ_REQ_VERSION,     "version",                "",              "%2d",           Layout::kNone,        Layout::kArgs,       Sender::kClient,    true,  PQ_EXCHANGE_FAILED},
  {PQ_REQ_PROBE,       "probe",                  "",              "",              Layout::kNone,        Layout::kNone,       Sender::kAnyone,    true,  kFailed},
    // clang-format on
};

// Index of a request code in the table, or -1 for a code outside it. The
// compile-time check works on the index: the null-pointer sanitizer makes a
// pointer comparison non-constant.
constexpr int request_index(int code) {
  for (std::size_t i = 0; i < std::size(kRequests); ++i)
    if (kRequests[i].code == code) return static_cast<int>(i);
  return -1;
}

// The row of a request code, or nullptr for a code outside the table.
constexpr const RequestRow* find_request(int code) {
  const int i = request_index(code);
  return i < 0 ? nullptr : &kRequests[i];
}

// The row of a code known to be in the table (compile-time checked).
template <int Code>
constexpr const RequestRow& request() {
  constexpr int i = request_index(Code);
  static_assert(i >= 0, "request code not in the request table");
  return kRequests[i];
}

// Status of an entry point whose exchange failed (no reply, or a reply that
// did not match its layout): -120 for the fetches (queues, jobs, version),
// -1 for every other request. The queue entry points that report -2 and -3
// map from -120 (see pqi_p.h).
constexpr int failed_status(int code) {
  const RequestRow* r = find_request(code);
  return r != nullptr ? r->failed : kFailed;
}

// An entry point's status after an exchange: the daemon's status when a
// reply came (rc 0 or above), else the request's failed_status.
constexpr int outcome(int code, int rc, int status) { return rc < 0 ? failed_status(code) : status; }

// ---- Argument lists checked against their formats ----
// Each directive of a format takes a fixed sequence of argument kinds; a
// typed call can be checked against its format at compile time.

enum class Arg : char { kInt = 'i', kText = 't', kPtr = 'p', kIntOut = 'I', kTextOut = 'T', kBad = '?' };

// The argument kinds a format asks for, as a string of Arg letters (encoder
// when encoding, else decoder). At most 48 kinds.
struct ArgList {
  std::array<char, 49> kinds{};
  int count = 0;
  constexpr void add(Arg a) {
    if (count < 48) kinds[static_cast<std::size_t>(count++)] = static_cast<char>(a);
  }
};

constexpr ArgList arg_kinds(std::string_view format, bool encoding) {
  ArgList out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    int n = 0;
    while (i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9')
      n = n * 10 + (format[++i] - '0');
    if (i + 1 >= format.size()) break;
    char letter = format[++i];
    for (int k = 0; k < (n < 1 ? 1 : n); ++k) {
      switch (letter) {
        case 'd':
          out.add(encoding ? Arg::kInt : Arg::kIntOut);
          break;
        case 's':
          if (encoding) {
            out.add(Arg::kText);
          } else {
            out.add(Arg::kPtr);
            out.add(Arg::kInt);
          }
          break;
        case 'S':
          out.add(encoding ? Arg::kText : Arg::kTextOut);
          break;
        case 'b':
          if (encoding) {
            out.add(Arg::kInt);
            out.add(Arg::kPtr);
          } else {
            out.add(Arg::kPtr);
            out.add(Arg::kInt);
          }
          break;
        case 'B':
          if (encoding) {
            out.add(Arg::kInt);
            out.add(Arg::kPtr);
          } else {
            out.add(Arg::kIntOut);
            out.add(Arg::kPtr);
            out.add(Arg::kInt);
          }
          break;
        case 'w':
          if (encoding) {
            out.add(Arg::kInt);
            out.add(Arg::kPtr);
          } else {
            out.add(Arg::kIntOut);
            out.add(Arg::kTextOut);
          }
          break;
        default:
          out.add(Arg::kBad);  // a letter the catalogue never uses
          break;
      }
    }
  }
  return out;
}

// The kind of one argument type as the codec takes it through varargs.
template <class T>
constexpr Arg arg_kind() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, int>) return Arg::kInt;
  if constexpr (std::is_same_v<U, int*> || std::is_same_v<U, std::int32_t*>) return Arg::kIntOut;
  if constexpr (std::is_same_v<U, char**>) return Arg::kTextOut;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) return Arg::kText;
  if constexpr (std::is_same_v<U, std::nullptr_t>) return Arg::kPtr;
  if constexpr (std::is_pointer_v<U>) return Arg::kPtr;
  return Arg::kBad;
}

// True when the argument types fit the format. A text argument passes where
// a pointer is taken (blocks and buffers are character arrays).
template <class... A>
constexpr bool args_match(std::string_view format, bool encoding) {
  ArgList want = arg_kinds(format, encoding);
  constexpr Arg have[] = {arg_kind<A>()..., Arg::kBad};
  if (want.count != static_cast<int>(sizeof...(A))) return false;
  for (int i = 0; i < want.count; ++i) {
    Arg w = static_cast<Arg>(want.kinds[static_cast<std::size_t>(i)]);
    Arg h = have[i];
    if (h == Arg::kBad || w == Arg::kBad) return false;
    if (w == h) continue;
    if (w == Arg::kPtr && (h == Arg::kText || h == Arg::kIntOut || h == Arg::kTextOut)) continue;
    return false;
  }
  return true;
}

// ---- Record field tables ----
// A record layout is the list of its fields in wire order, each a block of a
// fixed width or a 32-bit integer, at an offset in the layout's wire struct.
// The cleaning rule is what the client applies to a block before sending it
// (word or text field; none for fields it never sends).

enum class Kind { kBlock, kInt };
enum class Clean { kNone, kWord, kText };

struct Field {
  const char* name;
  Kind kind;
  std::size_t offset;
  int width;  // block bytes; 4 for an integer
  Clean clean;
};

// The queue reply of codes 35-37: the profile, the queue index, the status.
struct QueueReplyWire {
  QueueProfile q;
  std::int32_t index;
  QueueStatus s;
};

// The job reply of codes 25 and 26: the record, its id as the 4 characters
// that travel, then count (first job: the queue's job count), match, cursor.
struct JobReplyWire {
  JobRecord j;
  char id[PQ_SHORT_WIDTH];
  std::int32_t count;
  std::int32_t match;
  std::int32_t cursor;
};

// S is a type and m a member name, neither of which can be parenthesized.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PQW_BLOCK(S, m, clean) \
  Field { #m, Kind::kBlock, offsetof(S, m), static_cast < int>(sizeof(static_cast <S*>(nullptr)->m)), clean }
// NOLINTEND(bugprone-macro-parentheses)
#define PQW_INT(S, m) \
  Field { #m, Kind::kInt, offsetof(S, m), 4, Clean::kNone }

// Profile fields 1-17 in record order with their cleaning rules, then the
// integer fields 18-26 (field 27 is never sent): codes 33 and 38.
inline constexpr Field kQueueRecord[] = {
    PQW_BLOCK(QueueProfile, queue_name, Clean::kWord),
    PQW_BLOCK(QueueProfile, reserved, Clean::kText),
    PQW_BLOCK(QueueProfile, despooler_name, Clean::kWord),
    PQW_BLOCK(QueueProfile, vendor, Clean::kText),
    PQW_BLOCK(QueueProfile, plotter_type, Clean::kText),
    PQW_BLOCK(QueueProfile, controller_id, Clean::kWord),
    PQW_BLOCK(QueueProfile, plotter_model, Clean::kWord),
    PQW_BLOCK(QueueProfile, plotter_switches, Clean::kWord),
    PQW_BLOCK(QueueProfile, media_control, Clean::kText),
    PQW_BLOCK(QueueProfile, output_mode, Clean::kWord),
    PQW_BLOCK(QueueProfile, plotter_line, Clean::kWord),
    PQW_BLOCK(QueueProfile, system_queue, Clean::kText),
    PQW_BLOCK(QueueProfile, directory, Clean::kWord),
    PQW_BLOCK(QueueProfile, message_interval, Clean::kWord),
    PQW_BLOCK(QueueProfile, message_line, Clean::kWord),
    PQW_BLOCK(QueueProfile, njt_name, Clean::kText),
    PQW_BLOCK(QueueProfile, njt_id, Clean::kText),
    PQW_INT(QueueProfile, pens),
    PQW_INT(QueueProfile, distance),
    PQW_INT(QueueProfile, density),
    PQW_INT(QueueProfile, horizontal_max),
    PQW_INT(QueueProfile, vertical_max),
    PQW_INT(QueueProfile, steps_per_inch),
    PQW_INT(QueueProfile, optimization),
    PQW_INT(QueueProfile, njt_media),
    PQW_INT(QueueProfile, njt_priority),
};

// Profile fields 1-15, then 17 before 16, the integer fields 18-27, the
// queue index and the status words 1-7: codes 35-37.
inline constexpr Field kQueueReply[] = {
    PQW_BLOCK(QueueReplyWire, q.queue_name, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.reserved, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.despooler_name, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.vendor, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.plotter_type, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.controller_id, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.plotter_model, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.plotter_switches, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.media_control, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.output_mode, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.plotter_line, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.system_queue, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.directory, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.message_interval, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.message_line, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.njt_id, Clean::kNone),
    PQW_BLOCK(QueueReplyWire, q.njt_name, Clean::kNone),
    PQW_INT(QueueReplyWire, q.pens),
    PQW_INT(QueueReplyWire, q.distance),
    PQW_INT(QueueReplyWire, q.density),
    PQW_INT(QueueReplyWire, q.horizontal_max),
    PQW_INT(QueueReplyWire, q.vertical_max),
    PQW_INT(QueueReplyWire, q.steps_per_inch),
    PQW_INT(QueueReplyWire, q.optimization),
    PQW_INT(QueueReplyWire, q.njt_media),
    PQW_INT(QueueReplyWire, q.njt_priority),
    PQW_INT(QueueReplyWire, q.spare),
    PQW_INT(QueueReplyWire, index),
    PQW_INT(QueueReplyWire, s.despooler_up),
    PQW_INT(QueueReplyWire, s.despooler_running),
    PQW_INT(QueueReplyWire, s.job_stopped),
    PQW_INT(QueueReplyWire, s.word4),
    PQW_INT(QueueReplyWire, s.closed),
    PQW_INT(QueueReplyWire, s.stop_requested),
    PQW_INT(QueueReplyWire, s.autorun),
};

// Job file, job name, id text, comment, fields 4-8, count, match, cursor:
// codes 25 and 26.
inline constexpr Field kJobReply[] = {
    PQW_BLOCK(JobReplyWire, j.job_file, Clean::kNone),
    PQW_BLOCK(JobReplyWire, j.job_name, Clean::kNone),
    PQW_BLOCK(JobReplyWire, id, Clean::kNone),
    PQW_BLOCK(JobReplyWire, j.comment, Clean::kNone),
    PQW_INT(JobReplyWire, j.media),
    PQW_INT(JobReplyWire, j.priority),
    PQW_INT(JobReplyWire, j.copies),
    PQW_INT(JobReplyWire, j.released),
    PQW_INT(JobReplyWire, j.active),
    PQW_INT(JobReplyWire, count),
    PQW_INT(JobReplyWire, match),
    PQW_INT(JobReplyWire, cursor),
};

#undef PQW_BLOCK
#undef PQW_INT

// The codec format a field table stands for: a blank, then every run of
// blocks as "%<n>b" and of integers as "%<n>d" separated by blanks, then a
// blank (" %17b %18d ").
struct Format {
  std::array<char, 64> text{};
  constexpr std::string_view view() const {
    std::size_t n = 0;
    while (n < text.size() && text[n] != '\0') ++n;
    return {text.data(), n};
  }
};

constexpr Format format_of(std::span<const Field> fields) {
  Format f;
  std::size_t p = 0;
  auto put = [&](char c) {
    if (p + 1 < f.text.size()) f.text[p++] = c;
  };
  put(' ');
  for (std::size_t i = 0; i < fields.size();) {
    std::size_t j = i;
    while (j < fields.size() && fields[j].kind == fields[i].kind) ++j;
    if (i > 0) put(' ');
    put('%');
    char digits[8];
    int nd = 0;
    for (std::size_t run = j - i; run > 0; run /= 10) digits[nd++] = static_cast<char>('0' + run % 10);
    while (nd > 0) put(digits[--nd]);
    put(fields[i].kind == Kind::kBlock ? 'b' : 'd');
    i = j;
  }
  put(' ');
  return f;
}

// The field table of a record layout (empty for kNone and kArgs).
constexpr std::span<const Field> fields_of(Layout layout) {
  switch (layout) {
    case Layout::kQueueRecord:
      return kQueueRecord;
    case Layout::kQueueReply:
      return kQueueReply;
    case Layout::kJobReply:
      return kJobReply;
    default:
      return {};
  }
}

// Every record row's formats are the formats its field tables stand for.
constexpr bool formats_agree() {
  for (const RequestRow& r : kRequests) {
    if (r.request != Layout::kArgs && r.request != Layout::kNone &&
        format_of(fields_of(r.request)).view() != std::string_view(r.encode))
      return false;
    if (r.reply != Layout::kArgs && r.reply != Layout::kNone &&
        format_of(fields_of(r.reply)).view() != std::string_view(r.decode))
      return false;
    if ((r.request == Layout::kNone) != (*r.encode == '\0')) return false;
    if ((r.reply == Layout::kNone) != (*r.decode == '\0')) return false;
  }
  return true;
}
static_assert(formats_agree(), "a record layout does not match its request's format");

// Encodes the fields of wire (a layout's wire struct) into out, at most
// capacity bytes. Returns the count, or -1 when the text does not fit.
int encode_fields(std::span<const Field> fields, const void* wire, char* out, int capacity);

// Decodes at most length bytes of text (which may be modified) into the
// fields of wire. Returns true when the text matched (a text lacking only
// its trailing separators counts); wire is written either way.
bool decode_fields(std::span<const Field> fields, void* wire, char* text, int length);

// As decode_fields, returning the decoder's fault flags (STREAM_FAULT_*; 0
// for a text that matched whole, trailing separators included).
int decode_fields_faults(std::span<const Field> fields, void* wire, char* text, int length);

// Cleans the blocks of a record in place by their rules (field_text.h), as
// the client does before sending it.
void clean_fields(std::span<const Field> fields, void* wire);
// Cleans every block of a record in place by the text rule, as the daemon
// does before keeping one, so stored fields compare whole.
void clean_blocks(std::span<const Field> fields, void* wire);

}  // namespace pqw
