// File channel interface: the channel table, start-up with the VKSY_OPTION
// items, and the block-file operations over the OS layer.
#include "syss/cfix/fm.h"

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "syss/cfix/fmerr.h"
#include "syss/cfix/ud.h"
#include "syss/error/error.h"
#include "syss/mach/mach.h"
#include "syss/shar/env.h"

// Gives callers numbered channels onto block files. fm1020_ claims a slot and opens the file
// through udOpen, fm1120_ and fm1220_ move data through transfer, and fm1400_ closes the file and
// empties the slot. A slot is free exactly when its fcbTbl entry points to CFI_nullfcb. A transfer
// error other than CFI_EOF stays on the channel: later transfers return it without touching the
// file, and closing reports it. Operations that take a specification first start the interface if
// needed, which reads VKSY_OPTION into cfiCom.
CfiCom cfiCom;

namespace {

constexpr int32_t kClassBlock = 3;
constexpr int32_t kTypeModulus = 1000;

// Channel control block.
struct Fcb {
  // 0 in an unused block; is_open_block accepts only kClassBlock.
  int32_t cls = 0;
  int32_t channel = -1;
  int32_t mode = 0;
  int32_t type = 0;
  int32_t status = 0;     // recorded status: 0 or the first error met
  int64_t position = -1;  // byte offset of the next transfer, -1: seek first
  // The number udOpen returned, used for every ud call on this file; it is separate from the
  // channel number the caller holds.
  int32_t os_channel = -1;
  int32_t record_length = 0;
  CountedString spec;  // as passed by the caller
  // Filled in by udOpen; the channel listing shows it when it differs from spec.
  CountedString resolved;
};

// Stands for "no file" and is recognised by its address, so the table needs no null pointers. It
// must never be filled in.
Fcb CFI_nullfcb;
// Channel k always uses block k, so opening a file allocates no control block.
std::array<Fcb, FM_CHANNELS> g_blocks;
// Filled at initialisation, so a channel number can be tested even before the interface has been
// started.
std::array<Fcb*, FM_CHANNELS> fcbTbl = [] {
  std::array<Fcb*, FM_CHANNELS> t{};
  t.fill(&CFI_nullfcb);
  return t;
}();

bool is_open_block(int32_t ch) {
  // The range test has to come first, as it protects the table from a bad channel number.
  return ch >= 0 && ch < FM_CHANNELS && fcbTbl[ch] != &CFI_nullfcb && fcbTbl[ch]->cls == kClassBlock;
}

// Returns a view into s, valid only as long as s is. A negative length counts as empty, and one
// beyond the buffer is cut to kCapacity before any character is read. Only blanks are removed, not
// tabs.
std::string_view trimmed(const CountedString& s) {
  std::string_view v(s.text, static_cast<std::size_t>(std::max<int32_t>(s.len, 0)));
  if (s.len > CountedString::kCapacity) v = std::string_view(s.text, CountedString::kCapacity);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// Length with trailing blanks ignored; a length beyond the buffer counts as is.
int32_t spec_length(const CountedString& s) {
  // Passes the caller's own length on, so the limit checks see it and not the shorter one trimmed
  // would give.
  if (s.len > CountedString::kCapacity) return s.len;
  return static_cast<int32_t>(trimmed(s).size());
}

int32_t type_index(int32_t code) {
  // The remainder keeps the sign of code in C++, so negative results are raised to 0: 2007 gives 7
  // and -5 gives 0.
  const int32_t t = code % kTypeModulus;
  return t < 0 ? 0 : t;
}

bool is_prefix_punctuation(unsigned char c) {
  // The ASCII punctuation marks except the slash (0x2f); blanks, letters and digits are refused as
  // well.
  return (c >= 0x21 && c <= 0x2e) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// The number formed by the digits of a value, every other character skipped.
int32_t value_number(std::string_view v) {
  int64_t n = 0;
  for (char c : v) {
    // Accepts digits only while n is below 100000000, so the result has at most nine digits and
    // fits 32 bits: "12345678901" gives 123456789. A value without digits gives 0.
    if (c >= '0' && c <= '9' && n < 100000000) n = n * 10 + (c - '0');
  }
  return static_cast<int32_t>(n);
}

void apply_option(std::string keyword, std::string_view value) {
  // Makes keywords independent of case; one that matches no branch is ignored.
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (keyword == "DEBUG") {
  } else if (keyword == "OSEDIT") {
    cfiCom.osedit = true;
  } else if (keyword == "PREFIX") {
    // Each of the first two characters is judged by itself: "#a" sets prefix[0] and leaves
    // prefix[1] as it was. A '-' cannot arrive here, since apply_options ends the value there.
    for (std::size_t k = 0; k < value.size() && k < 2; ++k) {
      const auto c = static_cast<unsigned char>(value[k]);
      if (is_prefix_punctuation(c)) cfiCom.prefix[k] = static_cast<char>(c);
    }
  } else if (keyword == "PURGEKEEP") {
    cfiCom.purgekeep = value_number(value);
  } else if (keyword == "UPPER") {
    cfiCom.upper = true;
  } else if (keyword == "LOWER") {
    cfiCom.lower = true;
  } else if (keyword == "HINAME") {
    cfiCom.hiname = true;
  } else if (keyword == "LONAME") {
    cfiCom.loname = true;
  }
}

// VKSY_OPTION: items introduced by one or more '-', each KEYWORD[=value],
// the value running to the next '-'.
void apply_options(std::string_view text) {
  // Text before the first '-' is ignored. For "-upper -PURGEKEEP=3" the first item is "upper ",
  // trimmed to "upper", and the second splits into PURGEKEEP and "3".
  std::size_t k = text.find('-');
  while (k != std::string_view::npos && k < text.size()) {
    while (k < text.size() && text[k] == '-') ++k;
    // With no further '-' the search gives npos, which min turns into the end of the text; the
    // loop then stops.
    const std::size_t end = std::min(text.find('-', k), text.size());
    std::string_view item = text.substr(k, end - k);
    std::string_view value;
    // Splits at the first '='. Only the keyword is trimmed, so blanks stay in the value, where the
    // number and prefix readers pass over them.
    if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
      value = item.substr(eq + 1);
      item = item.substr(0, eq);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    // A lone or trailing '-' leaves an empty item, which is skipped.
    if (!item.empty()) apply_option(std::string(item), value);
    k = end;
  }
}

// Lets vlprintf serve as the printer for FM_print_channel_users. The stream is ignored, so the one
// passed along does not decide where the text goes.
int log_print(FILE* /*stream*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vlprintf(format, ap);
  va_end(ap);
  return n;
}

// Only clears the table; it does not close the OS channel, so an open file must go through udClose
// first.
void release(int32_t ch) {
  g_blocks[ch] = Fcb{};
  fcbTbl[ch] = &CFI_nullfcb;
}

void record_error(Fcb& f, int32_t status) {
  // Keeps the first real error, since later ones are often its consequences. CFI_EOF gives way to
  // a real error.
  if (f.status == 0 || f.status == CFI_EOF) f.status = status;
}

// Common path of fm1120_ and fm1220_.
void transfer(bool write, const int32_t& channel, const int32_t& block, const int32_t& count, void* buffer,
              const void* data, int32_t& status) {
  if (!is_open_block(channel)) {
    status = CFI_NOT_OPEN;
    return;
  }
  Fcb& f = *fcbTbl[channel];
  // After a real error nothing more is transferred until the channel is closed; CFI_EOF does not
  // block further transfers.
  if (f.status != 0 && f.status != CFI_EOF) {
    status = f.status;
    return;
  }
  // Bad arguments are reported but not recorded, so the channel stays usable. A null buffer is
  // accepted when count is 0.
  if (block < 0 || count < 0 || (count > 0 && (write ? data == nullptr : buffer == nullptr))) {
    status = CFI_BAD_PARAMETER;
    return;
  }
  // Widened before the multiplication, so a high block number cannot overflow 32 bits.
  const int64_t offset = static_cast<int64_t>(block) * FM_BLOCK_SIZE;
  // A position of -1 never equals an offset, which is at least 0, so it forces a seek.
  if (offset != f.position) {
    const int32_t rc = udSeek(f.os_channel, offset);
    if (rc < 0) {
      record_error(f, rc);
      f.position = -1;
      status = rc;
      return;
    }
  }
  const int32_t rc = write ? udWrite(f.os_channel, count, data) : udRead(f.os_channel, count, buffer);
  if (rc < 0) {
    record_error(f, rc);
    // The file offset is uncertain after a failure, so a later transfer must seek.
    f.position = -1;
    status = rc;
    return;
  }
  // The next transfer needs no seek when it starts where this one ended
  // (whole blocks). After a short transfer the file offset lies inside a
  // block, so the next block is sought rather than read from the wrong place.
  f.position = write && f.mode == FM_APPEND ? -1 : offset + rc;
  // On success the status is the count udRead or udWrite returned, so a caller tests for a
  // negative value, not for non-zero.
  status = rc;
}

// Starts the interface when no start-up has run yet (the default directories
// and VKSY_OPTION are needed by every operation on specifications). False
// with status set to the start-up error when that fails.
bool started(int32_t& status) {
  if (cfiCom.initialised) return true;
  // A failed start leaves initialised false, so the next operation tries again.
  fm1900_(status);
  return status == 0;
}

}  // namespace

void fm1905_(const int32_t& mode, const int32_t& options, int32_t& status) {
  // Once started, a further call changes nothing: the mode and options of the first successful
  // start stay in force.
  if (cfiCom.initialised) {
    status = 0;
    return;
  }
  MACH_init_module();
  for (int32_t k = 0; k < FM_CHANNELS; ++k) release(k);
  // Must come before the options are applied, or it would wipe them. It also rids a repeated start
  // of settings from a failed one.
  cfiCom = CfiCom{};
  cfiCom.mode = mode;
  if (const char* opt = ENV_translate_variable("VKSY_OPTION")) apply_options(opt);
  const int32_t rc = udInit();
  if (rc < 0) {
    status = rc;
    return;
  }
  cfiCom.initialised = true;
  status = 0;
}

void fm1900_(int32_t& status) {
  if (cfiCom.initialised) {
    status = 0;
    return;
  }
  const int32_t mode = FM_NEW;
  const int32_t options = 0;
  fm1905_(mode, options, status);
  // The texts are registered even when the OS layer failed to start, so that
  // its status can be decoded.
  CFI__init_error_decoder();
}

// The channel argument carries either the new channel number or the error code. Mode and length
// are checked first, so a bad call neither starts the interface nor uses a slot.
void fm1020_(const CountedString& spec, const int32_t& mode, const int32_t& type, int32_t& channel) {
  if (mode < 1 || mode > 7) {
    channel = CFI_BAD_MODE;
    return;
  }
  if (spec_length(spec) > FM_SPEC_MAX) {
    channel = CFI_SPEC_RANGE;
    return;
  }
  int32_t start = 0;
  if (!started(start)) {
    channel = start;
    return;
  }
  int32_t ch = -1;
  // Takes the lowest free number, so a closed channel's number is soon used again.
  for (int32_t k = 0; k < FM_CHANNELS; ++k) {
    if (fcbTbl[k] == &CFI_nullfcb) {
      ch = k;
      break;
    }
  }
  if (ch < 0) {
    // Writes the list of open files to the log, to show what holds the channels.
    FM_print_channel_users(ERROR_system_log, log_print);
    channel = CFI_TOO_MANY;
    return;
  }

  Fcb& f = g_blocks[ch];
  f = Fcb{};
  f.cls = kClassBlock;
  f.channel = ch;
  f.mode = mode;
  f.type = type;
  f.status = 0;
  f.position = -1;
  f.record_length = FM_BLOCK_SIZE;
  f.spec.assign(trimmed(spec));
  fcbTbl[ch] = &f;

  int32_t attrs[2] = {0, 0};
  CountedString name;
  name.assign(trimmed(spec));
  // Class and mode travel in one number: mode 3 gives 3 * 16 + 3 = 51. A mode is at most 7, so it
  // never runs into the class part.
  const int32_t rc = udOpen(name, kClassBlock * 16 + mode, type_index(type), attrs, f.resolved);
  if (rc < 0) {
    // The slot was claimed before the open, so a failure has to give it back.
    release(ch);
    channel = rc;
    return;
  }
  f.os_channel = rc;
  channel = ch;
}

void fm1120_(const int32_t& channel, const int32_t& block, const int32_t& count, void* buffer,
             int32_t& status) {
  transfer(false, channel, block, count, buffer, nullptr, status);
}

void fm1220_(const int32_t& channel, const int32_t& block, const int32_t& count, const void* data,
             int32_t& status) {
  transfer(true, channel, block, count, nullptr, data, status);
}

void fm1400_(int32_t& channel, const int32_t& disposition, int32_t& status) {
  if (!is_open_block(channel)) {
    status = CFI_NOT_OPEN;
    return;
  }
  // The number is saved first because the caller's variable is set to -1 next, whatever the close
  // returns.
  const int32_t ch = channel;
  channel = -1;
  Fcb& f = *fcbTbl[ch];
  // Codes from 100 up count by their last two digits, so 103 acts as 3.
  int32_t disp = disposition >= 100 ? disposition % 100 : disposition;

  int32_t reported = 0;
  // A file with a recorded error is not kept even when the caller asks for it: the disposition
  // becomes FM_ABANDON, and the recorded error is returned in place of the close result. Having
  // met CFI_EOF does not count as an error here.
  if (disp == FM_KEEP && f.status != 0 && f.status != CFI_EOF) {
    reported = f.status;
    disp = FM_ABANDON;
  }
  const int32_t rc = udClose(f.os_channel, disp != FM_KEEP);
  // The slot is emptied even when udClose failed, so the channel is not lost.
  release(ch);
  status = reported != 0 ? reported : rc;
}

void fm1500_(const CountedString& spec, const int32_t& type, int32_t& status) {
  if (spec_length(spec) > FM_SPEC_MAX) {
    status = CFI_SPEC_RANGE;
    return;
  }
  if (!started(status)) return;
  const int32_t rc = udCheck(CountedString(trimmed(spec)), type_index(type));
  // A missing file is an ordinary answer here, given as 1; other results of udCheck pass through
  // unchanged.
  status = rc == CFI_NOT_FOUND ? 1 : rc;
}

void fm1860_(const CountedString& dir, const int32_t& type, const CountedString& name, CountedString& result,
             int32_t& status) {
  // Directory and name each have their own limit, checked before the interface is started.
  if (spec_length(dir) > FM_SPEC_MAX) {
    status = CFI_SPEC_RANGE;
    return;
  }
  if (spec_length(name) > FM_NAME_MAX) {
    status = CFI_NAME_RANGE;
    return;
  }
  if (!started(status)) return;
  // Trailing blanks are dropped, so blank-padded text from the caller does not end up inside the
  // merged specification.
  const CountedString d(trimmed(dir));
  const CountedString n(trimmed(name));
  status = udMerge(d, type_index(type), n, result);
}

void fm1861_(const CountedString& spec, const int32_t& type, CountedString& dir, CountedString& name,
             int32_t& status) {
  if (spec_length(spec) > FM_SPEC_MAX) {
    status = CFI_SPEC_RANGE;
    return;
  }
  // A failed start has already put its code in status, so returning is enough.
  if (!started(status)) return;
  const CountedString s(trimmed(spec));
  status = udSplit(s, type_index(type), dir, name);
}

void FM_print_channel_users(FILE* stream, FmPrintFn print) {
  if (print == nullptr) return;
  print(stream, "VK File Channels in use:\n");
  for (int32_t k = 0; k < FM_CHANNELS; ++k) {
    if (fcbTbl[k] == &CFI_nullfcb) continue;
    const Fcb& f = *fcbTbl[k];
    const std::string_view spec = f.spec.view();
    const std::string_view resolved = f.resolved.view();
    // The length is passed explicitly, so printing does not depend on a NUL after the text.
    print(stream, "Channel %d '%.*s'\n", k, static_cast<int>(spec.size()), spec.data());
    // The second line appears only when resolving changed the specification, which keeps the list
    // short.
    if (resolved != spec) {
      print(stream, "          ['%.*s']\n", static_cast<int>(resolved.size()), resolved.data());
    }
  }
}
