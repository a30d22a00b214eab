// QMOD: changes a queue profile by keywords or interactively, or opens or
// closes the queue; the despooler must be down.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "shar/pqi_p.h"

namespace {

using pqc::kGerber;
using pqc::kNoDirect;
using pqc::kPluser;
using pqc::kRequired;

constexpr int kCaller = 652;

// The result is blank-padded and has no terminator, so it must be handled by its width. n must not
// exceed W.
template <std::size_t W>
void take(char* dst, int n, std::array<char, W>& src) {
  for (int k = 0; k < n; ++k) {
    const char c = src[static_cast<std::size_t>(k)];
    dst[k] = c == '\0' ? ' ' : c;
  }
}

// The same conversion in place, for fields that are edited in the profile itself instead of in a
// work copy.
template <std::size_t W>
void deblank_nul(std::array<char, W>& f) {
  for (char& c : f) {
    if (c == '\0') c = ' ';
  }
}

int mode_of() { return pqc::read_int8(std::string_view(qinfo.output_mode.data(), 2)); }

// Mode 0 is stored as all blanks. The remainder keeps the code to one digit.
void set_mode(int m) {
  qinfo.output_mode.fill(' ');
  if (m != 0) qinfo.output_mode[0] = static_cast<char>('0' + m % 10);
}

// Names at most 8 characters of the part before '=', so "COLOUR=RED" is reported as COLOUR.
void param_not_recognized(std::string_view op) {
  const std::size_t eq = op.find('=');
  std::string_view before = op.substr(0, eq == std::string_view::npos ? op.size() : eq);
  std::string s = " PARAMETER NOT RECOGNIZED: ";
  s.append(before.substr(0, std::min<std::size_t>(before.size(), 8)));
  pqc::direct_framed(s);
}

// Index of the first of the two-letter codes found anywhere in the value.
int vendor_in(std::string_view v) {
  // Table order decides, not the position in the value: "GECA" holds both GE and CA and gives 2,
  // because CA is tried first.
  static constexpr std::array<std::pair<const char*, int>, 8> kFind{
      {{"CA", 2}, {"HE", 3}, {"GE", 4}, {"PL", 5}, {"PO", 6}, {"CC", 2}, {"HP", 3}, {"PS", 6}}};
  for (const auto& [text, code] : kFind) {
    if (v.find(text) != std::string_view::npos) return code;
  }
  return 0;
}

// Work fields from the fetched profile; the two lines padded past line_len.
void load_work(pqc::Work& w, int line_len) {
  take(w.qname, 16, qinfo.queue_name);
  take(w.despooler, 8, qinfo.despooler_name);
  take(w.vendor, 16, qinfo.vendor);
  take(w.type, 1, qinfo.plotter_type);
  take(w.controller, 8, qinfo.controller_id);
  take(w.model, 16, qinfo.plotter_model);
  take(w.switches, 132, qinfo.plotter_switches);
  take(w.media, 1, qinfo.media_control);
  take(w.line, line_len, qinfo.plotter_line);
  // The work lines are 64 wide on both platforms. With a line_len of 16 the columns 17 to 64 are
  // blanked here, since take() did not reach them.
  if (line_len < 64) std::memset(w.line + line_len, ' ', static_cast<std::size_t>(64 - line_len));
  take(w.sysq, 64, qinfo.system_queue);
  take(w.mesline, line_len, qinfo.message_line);
  if (line_len < 64) std::memset(w.mesline + line_len, ' ', static_cast<std::size_t>(64 - line_len));
  // These three have no work copy; the keywords and the dialogue change them directly in qinfo.
  deblank_nul(qinfo.output_mode);
  deblank_nul(qinfo.message_interval);
  deblank_nul(qinfo.directory);
}

// What the keyword operands changed beyond the work fields.
struct Changes {
  // Starts as the vendor of the fetched profile and follows VEN=, so later operands are judged by
  // the vendor in force at that point.
  int code = 0;  // the vendor
  bool vendor = false;
  bool mode = false;
  bool line_refused = false;  // LIN= refused on an NT plot server
};

// What a keyword with a rule of its own is applied with.
struct Operand {
  // A view into the command line, not terminated. The caller has already checked that it is
  // neither empty nor over the keyword's maximum.
  std::string_view value;
  int number;  // the value's last 8 characters read as a number
  pqc::Work& w;
  bool nt;
  int line_len;
  Changes& ch;
};

// The whole width is blanked first, so a shorter value leaves nothing of the old one behind.
// Longer values are cut: TYP=PE passes the limit of 2 characters but stores only P in its field of
// width 1.
void set_text(char* dst, int width, std::string_view value, bool clear) {
  std::memset(dst, ' ', static_cast<std::size_t>(width));
  if (!clear) std::memcpy(dst, value.data(), std::min<std::size_t>(value.size(), width));
}

void apply_line(const Operand& o) {
  if (o.nt) {
    pqc::check(">>> Unable to Set Com LINe on Windows NT Plot Servers <<<");
    // The refusal does not stop the command. The flag makes ask_mode_fields ask for the line, even
    // if an old one is stored, when the vendor or mode also changed and the mode uses a line.
    o.ch.line_refused = true;
  } else {
    set_text(o.w.line, o.line_len, o.value, false);
  }
}

void apply_media(const Operand& o) {
  // Reading the first character relies on the caller having refused empty values. Only N is
  // special.
  o.w.media[0] = o.value[0];
  if (o.value[0] == 'N') {
    qinfo.distance = PQ_NONCONTINUOUS_DISTANCE;
  } else if (qinfo.distance == PQ_NONCONTINUOUS_DISTANCE) {
    // Clears the special distance when the medium is no longer N. MED= and DIS= share this field,
    // so the later operand decides.
    qinfo.distance = 0;
  }
}

void apply_vendor(const Operand& o) {
  const int v = vendor_in(o.value);
  if (v == 0) {
    // An unknown vendor is reported, but the old one stays and the remaining operands are still
    // applied.
    pqc::check("INVALID VENDOR");
  } else {
    o.ch.code = v;
    std::memcpy(o.w.vendor, pqc::vendor_text(o.ch.code), 16);
    o.ch.vendor = true;
  }
}

void apply_interval(const Operand& o) {
  // The keyword limit of 4 characters is what keeps the copy inside this buffer. Shorter values
  // stay blank-padded for the check and the store.
  char v[4] = {' ', ' ', ' ', ' '};
  std::memcpy(v, o.value.data(), o.value.size());
  if (pqc::interval_ok(v, 3)) {
    std::memcpy(qinfo.message_interval.data(), v, 4);
  } else {
    pqc::check("INVALID MESSAGE INTERVAL");
  }
}

void apply_density(const Operand& o) {
  if (o.number == 800 || o.number == 1600 || o.number == 6250) {
    qinfo.density = o.number;
  } else {
    pqc::check("INVALID TAPE DENSITY");
  }
}

void apply_level(const Operand& o) {
  // Out-of-range levels are not refused but set to the maximum, negative ones included.
  qinfo.optimization = o.number < 0 || o.number > PQ_MAX_OPTIMIZATION ? PQ_MAX_OPTIMIZATION : o.number;
}

void apply_mode(const Operand& o) {
  int d = 0;
  for (char c : o.value) {
    // The last digit in the value wins, so OUT=13 gives 3. A value without digits leaves 0.
    if (c >= '0' && c <= '9') d = c - '0';
  }
  // The vendor known so far selects the rule, so VEN= has to stand before OUT= for its menu
  // numbers to apply.
  if (o.ch.code == kGerber) {
    // Stored unchecked, a 0 included, once 1-3 are mapped.
    if (d >= 1 && d <= 3) d = PQ_GERBER_MODE_CODES[static_cast<std::size_t>(d - 1)];
    qinfo.output_mode.fill(' ');
    qinfo.output_mode[0] = static_cast<char>('0' + d);
    o.ch.mode = true;
  } else if (o.nt && (d == PQ_MODE_DIRECT || d == PQ_MODE_DIRECT_DISK)) {
    pqc::check(kNoDirect);
  } else if (d < 1 || d > 5) {
    pqc::check("INVALID OUTPUT MODE");
  } else {
    set_mode(d);
    o.ch.mode = true;
  }
}

enum class Rule {
  text,    // the value, blank padded to the width, into a text field
  number,  // the value read as a number into a profile field
  special  // a rule of its own
};

// Exactly one of the last three members is set, the one that rule selects; the others are null.
// Entries should be made with the builders below, which keep the pair consistent.
struct Keyword {
  const char* word;
  int max;      // maximum value length; 0 = the com line width of the platform
  bool clears;  // "-1" clears the field
  Rule rule;
  int width;                          // text: field width; 0 = the com line width
  char* (*text)(pqc::Work&);          // text: the field
  std::int32_t QueueProfile::*field;  // number: the field
  void (*special)(const Operand&);    // special: the rule
};

constexpr Keyword text_kw(const char* word, int max, bool clears, int width, char* (*field)(pqc::Work&)) {
  return {word, max, clears, Rule::text, width, field, nullptr, nullptr};
}
// The limit of 8 matches the 8 characters that apply_keyword reads as a number.
constexpr Keyword number_kw(const char* word, std::int32_t QueueProfile::*field) {
  return {word, 8, false, Rule::number, 0, nullptr, field, nullptr};
}
constexpr Keyword special_kw(const char* word, int max, void (*rule)(const Operand&)) {
  return {word, max, false, Rule::special, 0, nullptr, nullptr, rule};
}

// Words must have three letters, because the operand is compared by its first three characters,
// and must differ from one another, because the search keeps the last match.
const std::array<Keyword, 21> kKeywords{{
    text_kw("PLT", 16, false, 16, [](pqc::Work& w) { return w.qname; }),
    text_kw("NAM", 8, false, 8, [](pqc::Work& w) { return w.despooler; }),
    text_kw("SWI", 132, true, 132, [](pqc::Work& w) { return w.switches; }),
    text_kw("MDL", 16, true, 16, [](pqc::Work& w) { return w.model; }),
    text_kw("TYP", 2, false, 1, [](pqc::Work& w) { return w.type; }),
    special_kw("LIN", 0, apply_line),
    text_kw("MES", 0, true, 0, [](pqc::Work& w) { return w.mesline; }),
    text_kw("CTR", 8, true, 8, [](pqc::Work& w) { return w.controller; }),
    special_kw("MED", 2, apply_media),
    special_kw("VEN", 16, apply_vendor),
    special_kw("ITV", 4, apply_interval),
    text_kw("QUE", 64, false, 64, [](pqc::Work& w) { return w.sysq; }),
    text_kw("DIR", 132, false, 132, [](pqc::Work&) { return qinfo.directory.data(); }),
    number_kw("PEN", &QueueProfile::pens),
    number_kw("DIS", &QueueProfile::distance),
    special_kw("DEN", 8, apply_density),
    number_kw("HOR", &QueueProfile::horizontal_max),
    number_kw("VER", &QueueProfile::vertical_max),
    number_kw("SPI", &QueueProfile::steps_per_inch),
    special_kw("LEV", 8, apply_level),
    special_kw("OUT", 8, apply_mode),
}};

// Applies one checked keyword operand to the work fields or the profile.
void apply_keyword(const Keyword& kw, std::string_view value, pqc::Work& w, bool nt, int line_len,
                   Changes& ch) {
  // Read for every operand, also for text, where the result goes unused. Taking the tail keeps
  // long values within 8 characters: for 12 characters the read starts at offset 4.
  const int number = pqc::read_int8(value.substr(value.size() > 8 ? value.size() - 8 : 0));
  switch (kw.rule) {
    case Rule::text:
      // "-1" blanks only the fields marked as clearable. Elsewhere it is stored as ordinary text.
      set_text(kw.text(w), kw.width == 0 ? line_len : kw.width, value, kw.clears && value == "-1");
      break;
    case Rule::number:
      qinfo.*kw.field = number;
      break;
    case Rule::special:
      kw.special(Operand{value, number, w, nt, line_len, ch});
      break;
  }
}

// After a vendor or mode change: fixes the mode the vendor cannot have and
// asks for the fields the mode needs until each is given.
void ask_mode_fields(pqc::Work& w, Changes& ch, int line_len) {
  if (ch.vendor) {
    // A profile without a mode gets one that suits the new vendor: tape for Pluser, the system
    // queue for the others.
    if (pqc::all_blank(qinfo.output_mode.data(), 2)) {
      set_mode(ch.code == kPluser ? PQ_MODE_TAPE : PQ_MODE_SYSQUEUE);
    } else {
      const int m = mode_of();
      // Gerber keeps only the disk and the two tape modes, and anything else becomes tape. In the
      // other direction, a vendor other than Gerber loses the tape modes to the system queue.
      if (ch.code == kGerber && m != PQ_MODE_DISK && m != PQ_MODE_TAPE_DISK) set_mode(PQ_MODE_TAPE);
      if (ch.code != kGerber && (m == PQ_MODE_TAPE || m == PQ_MODE_TAPE_DISK)) set_mode(PQ_MODE_SYSQUEUE);
    }
  }
  // Read after the corrections above, then fixed for all the questions below.
  const int m = mode_of();
  // A blank answer restarts the checks from the top. Fields already given are no longer blank, so
  // they are not asked again.
  for (bool again = true; again;) {
    again = false;
    const bool line_empty = ch.line_refused || pqc::all_blank(w.line, line_len);
    if ((m == PQ_MODE_TAPE || m == PQ_MODE_TAPE_DISK) && line_empty) {
      pqc::ask(22, line_len, w.line, 0);
      // Cleared once the question has been put, so that only a blank line can cause it to be asked
      // again.
      ch.line_refused = false;
      if (pqc::all_blank(w.line, line_len)) {
        pqc::check(kRequired);
        again = true;
        continue;
      }
    }
    // An unset mode counts as direct here and so needs a line. This question differs from the tape
    // one in its prompt field.
    if ((m == 0 || m == PQ_MODE_DIRECT || m == PQ_MODE_DIRECT_DISK) &&
        (ch.line_refused || pqc::all_blank(w.line, line_len))) {
      pqc::ask(10, line_len, w.line, 0);
      ch.line_refused = false;
      if (pqc::all_blank(w.line, line_len)) {
        pqc::check(kRequired);
        again = true;
        continue;
      }
    }
    if (pq_mode_needs_queue(m) && pqc::all_blank(w.sysq, 64)) {
      pqc::ask(20, 64, w.sysq, 0);
      if (pqc::all_blank(w.sysq, 64)) {
        pqc::check(kRequired);
        again = true;
        continue;
      }
    }
    if (pq_mode_needs_directory(m) && pqc::all_blank(qinfo.directory.data(), 132)) {
      pqc::ask(21, 132, qinfo.directory.data(), 0);
      if (pqc::all_blank(qinfo.directory.data(), 132)) {
        pqc::check(kRequired);
        again = true;
        continue;
      }
    }
  }
}

// The operands after the queue name, in order, each up to its comma.
class Operands {
 public:
  Operands(const char* line, int last, int pos) : line_(line), last_(last), c_(pos) {}
  // The next operand; empty past the last.
  std::string_view next() {
    if (c_ + 1 > last_) return {};
    int e = c_ + 1;
    while (e <= last_ && line_[e - 1] != ',') ++e;
    std::string_view op(line_ + c_, static_cast<std::size_t>(e - c_ - 1));
    c_ = e;
    return op;
  }

 private:
  const char* line_;
  int last_;
  int c_;
};

// What the keyword operands asked for.
enum class KeywordsSaid { kApplied, kInteractive, kRefused };

void value_too_long(const Keyword& kw, int max) {
  std::string s = " MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR ";
  s += kw.word;
  s += " IS ";
  if (max < 10) s += ' ';
  s += std::to_string(max);
  pqc::direct_framed(s);
}

// Applies the keyword operands in order: kInteractive when the first is
// none (or there is no operand), kRefused (reported, status -1) at the first
// that is not recognized or too long, else kApplied.
KeywordsSaid apply_keywords(Operands ops, pqc::Work& w, bool nt, int line_len, Changes& ch, int& status) {
  bool any_keyword = false;
  for (;;) {
    const std::string_view op = ops.next();
    if (op.empty()) return any_keyword ? KeywordsSaid::kApplied : KeywordsSaid::kInteractive;
    const std::size_t eq = op.find('=');
    if (eq == std::string_view::npos && !any_keyword) return KeywordsSaid::kInteractive;
    const Keyword* kw = nullptr;
    if (eq != std::string_view::npos) {
      const std::string_view word = op.substr(0, std::min<std::size_t>(op.size(), 3));
      for (const Keyword& k : kKeywords) {
        if (word == k.word) kw = &k;
      }
    }
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : op.substr(eq + 1);
    if (kw == nullptr || value.empty()) {
      status = -1;
      param_not_recognized(op);
      return KeywordsSaid::kRefused;
    }
    const int max = kw->max == 0 ? line_len : kw->max;
    if (static_cast<int>(value.size()) > max) {
      status = -1;
      value_too_long(*kw, max);
      return KeywordsSaid::kRefused;
    }
    any_keyword = true;
    apply_keyword(*kw, value, w, nt, line_len, ch);
  }
}

}  // namespace

void pq652_(const char* line, const int& n, const int& pos, int& status) {
  const bool unix_variant = pqc::is_unix();
  const int line_len = unix_variant ? 64 : 16;
  const int last = std::clamp(n, 0, kQadLineWidth);

  int p = pos;
  char qname[PQ_NAME_WIDTH];
  if (!pqc::named_queue(line, last, p, qname, status, kCaller)) return;
  if (qustat.despooler_up != 0) {
    pqc::msg(17, qname, 0);
    return;
  }

  const std::string_view first = Operands(line, last, p).next();
  if (first.substr(0, 2) == "OP" || first.substr(0, 2) == "CL") {
    qustat.closed = first[0] == 'C' ? 1 : 0;
    const PqField f = pqc::qfield(qname);
    pqd_ftn_set_qustat_(f.data(), status);
    if (status < 0) {
      qad_batch_failure("QMOD: the plot daemon did not open or close the queue (status " +
                        std::to_string(status) + ")");
    }
    return;
  }

  pqc::Work w;
  load_work(w, line_len);
  Changes ch;
  ch.code = pqc::vendor_of(w.vendor, 1);

  const bool nt = pqc::nt_server();

  const KeywordsSaid said = apply_keywords(Operands(line, last, p), w, nt, line_len, ch, status);
  if (said == KeywordsSaid::kRefused) return;
  if (said == KeywordsSaid::kInteractive) {
    qad_batch_no_dialogue();
    pqc::paged("Accept Defaults With A Carriage Return", 1, 1);
    pqc::ask_queue_name(w, pqc::kModifyDialogue.mode);
    ch.code = pqc::walk_queue_dialogue(pqc::kModifyDialogue, w, ch.code, nt, unix_variant, line_len);
  } else if (ch.vendor || ch.mode) {
    ask_mode_fields(w, ch, line_len);
  } else if (pqc::all_blank(w.vendor, 16)) {
    pqc::error_paged("***> PLOTTER VENDOR MUST BE SPECIFIED", 1, 0);
    pqc::error_paged("***> PROFILE CANNOT BE UPDATED", 0, 1);
    status = -1;
    return;
  }

  pqc::store_work(w, line_len);
  pqd_ftn_mod_queue_(status);
  if (status != 0) {
    pqc::error_paged("***> CANNOT MODIFY THE QUEUE, CHECK QUEUE FILE", 1, 1);
    return;
  }
  pqc::show_queue(w.qname);
}
