// Runtime start-up: the fixed order of module initialisation, the system log
// name and keep policy, locale and code set, and the termination signal.
#include "syss/start/sys.h"

#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/mach/mach.h"
#include "syss/mddi/fpinit.h"
#include "syss/shar/args.h"
#include "syss/shar/env.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"

namespace {

constexpr int kRangeWidth = 5000;
constexpr int kRuntimeLibraryBase = 1040000;
constexpr int kMessageBase = 1135000;
constexpr int kHashBase = 1470000;
constexpr int kTextBase = 1510000;
constexpr int kHashAreaSize = 1024;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr long long kEpochDifference = 11644473600LL;

// Texts of the modules whose error ranges start-up registers but which have
// no other part in this system.
const ERROR_table_entry kMessageErrors[] = {
    {kMessageBase, "Unable to convert the text structure"},
    {kMessageBase + 1, "The text structure does not fit in the buffer given"},
    {0, nullptr},
};
const ERROR_table_entry kHashErrors[] = {
    {kHashBase, "The hash table is full"},
    {kHashBase + 1, "The key was not found in the hash table"},
    {kHashBase + 2, "The hash table has not been created"},
    {0, nullptr},
};
const ERROR_table_entry kTextErrors[] = {
    {kTextBase, "Unknown character set"},
    {kTextBase + 1, "The character cannot be represented in the character set"},
    {0, nullptr},
};

bool g_main_started = false;
bool g_basics_started = false;
bool g_log_opened = false;
bool g_cmsg_started = false;

// The parts of the system log's name, kept for the next name to try when
// one exists already: the time figure one higher.
std::string g_log_dir;
std::string g_log_program;
uint32_t g_log_time = 0;

const char* next_log_name() {
  return SYS_format_log_name(g_log_dir.c_str(), g_log_program.c_str(), ++g_log_time);
}

struct CodePage {
  const char* name;
  int32_t codeset;
};

// Code page numbers and the names the C library gives those code pages.
constexpr CodePage kCodePages[] = {
    {"437", 0},  {"CP437", 0},  {"IBM437", 0},       {"850", 1},  {"CP850", 1},  {"IBM850", 1},
    {"1252", 1}, {"CP1252", 1}, {"WINDOWS-1252", 1}, {"932", 3},  {"CP932", 3},  {"SHIFT_JIS", 3},
    {"866", 8},  {"CP866", 8},  {"IBM866", 8},       {"852", 10}, {"CP852", 10}, {"IBM852", 10},
    {"862", 11}, {"CP862", 11}, {"IBM862", 11},
};

void init_hash_module() {
  SM_create_area("RT_HASH_AREA", kHashAreaSize);
  ERROR_register_decoder_fn(kHashBase, kRangeWidth, ERROR_decode_in_table, kHashErrors);
}

void init_text_module() {
  ERROR_register_decoder_fn(kTextBase, kRangeWidth, ERROR_decode_in_table, kTextErrors);
}

}  // namespace

void CMSG_init_module() {
  if (g_cmsg_started) return;
  g_cmsg_started = true;
  ERROR_register_decoder_fn(kMessageBase, kRangeWidth, ERROR_decode_in_table, kMessageErrors);
}

const char* SYS_decode_error(int code, const void* /*data*/) {
  const int n = code - kRuntimeLibraryBase;
  if (n <= 0 || n >= kRangeWidth) return nullptr;
  return std::strerror(n);
}

int32_t SYS_map_codeset(const char* name) {
  if (name == nullptr) return -1;
  for (const CodePage& cp : kCodePages) {
    if (strcasecmp(cp.name, name) == 0) return cp.codeset;
  }
  return -1;
}

int32_t TEXT_cs_get_codeset() {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_NUMERIC, "C");
  return SYS_map_codeset(nl_langinfo(CODESET));
}

void SYS_init_basics() {
  if (g_basics_started) return;
  g_basics_started = true;
  MACH_init_module();
  MACH_set_checking_from_env("VKSY_CHECKING_LEVEL");
  fpinit_();
  ERROR_init_module_no_log_file();
  SM_init_module();
  init_hash_module();
  ENV_init_module();
  ENV_vk_init();
  CMSG_init_module();
  ERROR_register_decoder_fn(kRuntimeLibraryBase, kRangeWidth, SYS_decode_error, nullptr);
  ERROR_set_signal_resetter(fpinit_);
  init_text_module();
  OM_set_session_codeset(TEXT_cs_get_codeset());
}

uint32_t SYS_ask_time_stamp() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  const unsigned long long ticks =
      (static_cast<unsigned long long>(ts.tv_sec + kEpochDifference)) * 10000000ULL +
      static_cast<unsigned long long>(ts.tv_nsec / 100);
  return static_cast<uint32_t>(ticks & 0xffffffffULL);
}

const char* SYS_format_log_name(const char* dir, const char* program, uint32_t time_low) {
  static std::string name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(time_low));
  name = std::string(dir != nullptr ? dir : "") + "/" + (program != nullptr ? program : "unknown") + hex +
         ".syslog";
  return name.c_str();
}

void SYS__open_logfile(const char* dir, const char* program) {
  if (g_log_opened) return;
  g_log_opened = true;
  if (dir == nullptr) {
    dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
  }
  g_log_dir = dir;
  g_log_program = program != nullptr ? program : "unknown";
  g_log_time = SYS_ask_time_stamp();
  std::string name = SYS_format_log_name(dir, program, g_log_time);
  if (name.empty()) {
    std::fputs("**** SYS__create_logfile must be changed for new platform\n", stderr);
    name = "default_name.syslog";
  }
  // A name of more than 254 characters is ignored by the error module, which
  // then keeps its default name.
  ERROR_set_system_log(name.c_str());
  // Created new, never through a planted link; a name taken already is
  // followed by the next time figure (for the name given, not the default).
  if (name == ERROR_ask_system_log()) ERROR_set_log_name_source(next_log_name);
  ERROR_init_module();
  ERROR_set_traceback(true);
  ERROR_set_log_file_status(
      ENV_translate_variable("VKSY_KEEP_SYSTEM_LOG") != nullptr ? ERROR_LOG_KEEP : ERROR_LOG_KEEP_IF_ERRORS);
}

void SYS__create_logfile(const char* program) {
  SYS__open_logfile(ENV_translate_variable("VKSY_TMP_DIR"), program);
}

int SYS__signal_handler(int signal) {
  if (signal == SIGTERM) std::exit(0);
  return 1;
}

void SYS__handle_kill() { ERROR_set_signal_handler(SYS__signal_handler); }

int32_t sys_ftn_init_main_() {
  if (g_main_started) return 0;
  g_main_started = true;
  SYS_init_basics();
  arg_ftn_init_module_();
  SYS__create_logfile(ARG_get_program_name());
  int32_t status = 0;
  fm1900_(status);
  SYS__handle_kill();
  return status;
}
