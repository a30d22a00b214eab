// The records of the plot daemon protocol: queue profile, queue status words,
// job record and job selection template, with their codes and defaults, and
// their wire forms. Both sides use them; no record instance lives here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Widths of the fixed character fields (the records hold no terminators).
inline constexpr std::size_t PQ_FIELD_WIDTH = 132;   // most profile texts, job file
inline constexpr std::size_t PQ_SHORT_WIDTH = 4;     // output mode, interval, ids
inline constexpr std::size_t PQ_NAME_WIDTH = 16;     // job names, template names
inline constexpr std::size_t PQ_COMMENT_WIDTH = 44;  // job comment

using PqField = std::array<char, PQ_FIELD_WIDTH>;
using PqShort = std::array<char, PQ_SHORT_WIDTH>;
using PqName = std::array<char, PQ_NAME_WIDTH>;
using PqComment = std::array<char, PQ_COMMENT_WIDTH>;

// Queue profile, fields in wire order. Texts received from the daemon are
// NUL-padded; texts built by the entry and modify commands are blank-padded.
// "(n)" gives the number of characters the commands read or write.
struct QueueProfile {
  PqField queue_name;           // 1  (16) unique on the node
  PqField reserved;             // 2  always blank
  PqField despooler_name;       // 3  (8) required
  PqField vendor;               // 4  (16) stored text of the vendor table
  PqField plotter_type;         // 5  (1) "E" electrostatic, "P" pen
  PqField controller_id;        // 6  (8) PLUSER controllers only
  PqField plotter_model;        // 7  (16)
  PqField plotter_switches;     // 8  (132)
  PqField media_control;        // 9  (1) "C" continuous, "N" non-continuous
  PqShort output_mode;          // 10 (2) decimal code as text, see PQ_OUTPUT_MODES
  PqField plotter_line;         // 11 (16; 64 on UNIX) plotter com line / tape device
  PqField system_queue;         // 12 (64) system queue of modes 2 and 5
  PqField directory;            // 13 (132) directory of modes 3, 4, 5 and 7
  PqShort message_interval;     // 14 (3) decimal digits
  PqField message_line;         // 15 (16; 64 on UNIX) message com line
  PqName njt_name;              // 16 next job template: job name
  PqShort njt_id;               // 17 next job template: job id
  std::int32_t pens;            // 18 pens or apertures
  std::int32_t distance;        // 19 distance between plots; 255 non-continuous
  std::int32_t density;         // 20 tape density 800, 1600 or 6250
  std::int32_t horizontal_max;  // 21
  std::int32_t vertical_max;    // 22
  std::int32_t steps_per_inch;  // 23
  std::int32_t optimization;    // 24 0 none, 1 vector, 2 pen sort, 3 both
  std::int32_t njt_media;       // 25 next job template: media
  std::int32_t njt_priority;    // 26 next job template: priority
  std::int32_t spare;           // 27 received, carried, never sent
};

// Queue status words, fetched together with the profile.
struct QueueStatus {
  std::int32_t despooler_up;       // 1 nonzero while the despooler runs
  std::int32_t despooler_running;  // 2 nonzero while it runs with no stop in force
  std::int32_t job_stopped;        // 3 active job stopped part-way
  std::int32_t word4;              // 4 the daemon's own, carried as received
  std::int32_t closed;             // 5 1 closed to new jobs, 0 open
  std::int32_t stop_requested;     // 6 nonzero while a stop request is pending
  std::int32_t autorun;            // 7 0 none, 1 autorun, else autorun with despooler down
};

// Job record, fields in wire order.
struct JobRecord {
  PqField job_file;       // 1 file specification of the plot file on the plot node
  PqName job_name;        // 2 name given at submission
  std::int32_t job_id;    // 3 unique id (travels as 4 characters)
  std::int32_t media;     // 4
  std::int32_t priority;  // 5
  std::int32_t copies;    // 6
  std::int32_t released;  // 7 0 held, nonzero released for plotting
  std::int32_t active;    // 8 nonzero while it is the despooler's active job
  PqComment comment;      // 9 NUL-terminated when shorter
};

// Job selection template sent with the first-job request. Fields not given
// are all NUL (texts) or 0 (integers).
struct JobTemplate {
  PqName job_name;        // 1 job name to select
  PqShort job_id;         // 2 job id, right-justified characters
  std::int32_t media;     // 3
  std::int32_t priority;  // 4
  std::int32_t copies;    // 5 carried for the parser, not sent
};

static_assert(std::is_trivially_copyable_v<QueueProfile> && std::is_standard_layout_v<QueueProfile>);
static_assert(std::is_trivially_copyable_v<QueueStatus> && sizeof(QueueStatus) == 7 * sizeof(std::int32_t));
static_assert(std::is_trivially_copyable_v<JobRecord> && std::is_standard_layout_v<JobRecord>);
static_assert(std::is_trivially_copyable_v<JobTemplate> && std::is_standard_layout_v<JobTemplate>);

// Clears a record to all zero bytes (NUL texts, 0 integers).
void pq_clear(QueueProfile& q);
void pq_clear(QueueStatus& s);
void pq_clear(JobRecord& j);
void pq_clear(JobTemplate& t);

// Output mode codes (profile field 10, held as decimal text).
inline constexpr int PQ_MODE_DIRECT = 1;
inline constexpr int PQ_MODE_SYSQUEUE = 2;
inline constexpr int PQ_MODE_DISK = 3;
inline constexpr int PQ_MODE_DIRECT_DISK = 4;
inline constexpr int PQ_MODE_SYSQUEUE_DISK = 5;
inline constexpr int PQ_MODE_TAPE = 6;
inline constexpr int PQ_MODE_TAPE_DISK = 7;

struct PqOutputMode {
  int code;
  const char* menu;         // menu text for non-GERBER vendors, nullptr when not offered
  const char* gerber_menu;  // menu text for GERBER, nullptr when not offered
};

inline constexpr std::array<PqOutputMode, 7> PQ_OUTPUT_MODES{{
    {1, "1 = Direct", nullptr},
    {2, "2 = System Queue", nullptr},
    {3, "3 = Disk File", "2 = Disk File"},
    {4, "4 = Both Direct And File", nullptr},
    {5, "5 = Both Queue And File", nullptr},
    {6, nullptr, "1 = Magnetic Tape"},
    {7, nullptr, "3 = Both Tape And File"},
}};

// GERBER menu choices 1-3 are stored as these codes.
inline constexpr std::array<int, 3> PQ_GERBER_MODE_CODES{PQ_MODE_TAPE, PQ_MODE_DISK, PQ_MODE_TAPE_DISK};

// True when the mode needs a plotter line or tape device / a system queue
// name / a directory pathname.
constexpr bool pq_mode_needs_line(int m) { return m == 1 || m == 4 || m == 6 || m == 7; }
constexpr bool pq_mode_needs_queue(int m) { return m == 2 || m == 5; }
constexpr bool pq_mode_needs_directory(int m) { return m == 3 || m == 4 || m == 5 || m == 7; }

// Profile defaults and limits.
inline constexpr int PQ_DEFAULT_OUTPUT_MODE = 2;
inline constexpr int PQ_DEFAULT_PENS = 8;
inline constexpr int PQ_DEFAULT_GERBER_APERTURES = 24;
inline constexpr int PQ_DEFAULT_DISTANCE = 0;
inline constexpr int PQ_NONCONTINUOUS_DISTANCE = 255;
inline constexpr int PQ_DEFAULT_DENSITY = 1600;
inline constexpr std::array<int, 3> PQ_DENSITIES{800, 1600, 6250};
inline constexpr int PQ_DEFAULT_OPTIMIZATION = 0;
inline constexpr int PQ_MAX_OPTIMIZATION = 3;
inline constexpr int PQ_MAX_GERBER_OPTIMIZATION = 1;
inline constexpr int PQ_QUEUE_NAME_USED = 16;  // characters of the queue name in use

// Plotter type (field 5) and media control (field 9) codes.
inline constexpr char PQ_TYPE_ELECTROSTATIC = 'E';
inline constexpr char PQ_TYPE_PEN = 'P';
inline constexpr char PQ_DEFAULT_PLOTTER_TYPE = PQ_TYPE_PEN;
inline constexpr char PQ_MEDIA_CONTINUOUS = 'C';
inline constexpr char PQ_MEDIA_NONCONTINUOUS = 'N';
inline constexpr int PQ_ELECTROSTATIC_PENS = 8;          // pens of an electrostatic plotter
inline constexpr int PQ_ELECTROSTATIC_OPTIMIZATION = 0;  // its optimization level

// Characters of each profile text the commands read or write.
inline constexpr int PQ_DESPOOLER_USED = 8;
inline constexpr int PQ_VENDOR_USED = 16;
inline constexpr int PQ_TYPE_USED = 1;
inline constexpr int PQ_CONTROLLER_USED = 8;
inline constexpr int PQ_MODEL_USED = 16;
inline constexpr int PQ_SWITCHES_USED = 132;
inline constexpr int PQ_MEDIA_USED = 1;
inline constexpr int PQ_OUTPUT_MODE_USED = 2;
inline constexpr int PQ_COM_LINE_USED = 16;       // plotter and message com lines
inline constexpr int PQ_COM_LINE_USED_UNIX = 64;  // the same on UNIX
inline constexpr int PQ_SYSTEM_QUEUE_USED = 64;
inline constexpr int PQ_DIRECTORY_USED = 132;
inline constexpr int PQ_INTERVAL_USED = 3;  // decimal digits, no blank inside

// Queue status word 7 (autorun): 0 none, 1 autorun, any other value autorun
// with the despooler down.
inline constexpr int PQ_AUTORUN_NONE = 0;
inline constexpr int PQ_AUTORUN_ON = 1;

// Daemon versions that mark a Windows NT plot server.
constexpr bool pq_is_nt_server(int version) { return version == 14 || version == 15; }

// Job ids run from 1 to 9999; defaults of a submitted job.
inline constexpr int PQ_MAX_JOB_ID = 9999;
inline constexpr int PQ_DEFAULT_MEDIA = 1;
inline constexpr int PQ_DEFAULT_PRIORITY = 50;
inline constexpr int PQ_DEFAULT_COPIES = 1;

// ---- Wire forms of the records, shared by the client and the daemon ----
// Encoders write at most capacity bytes and return the count, or -1 when
// the text does not fit. Decoders read at most length bytes of text (which
// they may modify), return true when the text matched its format (a text
// lacking only its trailing separators counts), and fill their
// destinations only then.

// Queue reply of codes 35-37, " %17b %18d ": fields 1-15, field 17, field
// 16, integer fields 18-27, the queue index, status words 1-7.
int pq_encode_queue_reply(char* out, int capacity, const QueueProfile& q, int index, const QueueStatus& s);
bool pq_decode_queue_reply(char* text, int length, QueueProfile* q, int* index, QueueStatus* s);

// Queue add/modify text of codes 33 and 38, " %17b %9d ": fields 1-17 in
// record order, integer fields 18-26. The encoder sends the fields as they
// are (the client cleans them first).
int pq_encode_queue_record(char* out, int capacity, const QueueProfile& q);
bool pq_decode_queue_record(char* text, int length, QueueProfile* q);

// Job reply of codes 25 and 26, " %4b %8d ": job file, job name, the job id
// as 4 right-justified characters, comment, fields 4-8, then count (code 25:
// the queue's job count; code 26: not used), the template-match flag and the
// job cursor.
int pq_encode_job_reply(char* out, int capacity, const JobRecord& j, int count, int match, int cursor);
bool pq_decode_job_reply(char* text, int length, JobRecord* j, int* count, int* match, int* cursor);
