// Operand parsers of the queue and job commands: the queue-name operand and
// the job selection template (NAM=, ID=, ME=, PR=, CO=, PE=, RE, HO).
#include <cstring>
#include <string>

#include "plot/cmd_support.h"
#include "shar/pqi_p.h"

namespace {

// 1-based column c of the line.
char at(const char* line, int c) { return line[c - 1]; }

// First comma at or after column from (up to n); 0 when none.
int comma_from(const char* line, int n, int from) {
  // Raising from to 1 keeps a zero or negative start from reading before the line. A start beyond
  // n skips the loop and gives 0.
  for (int c = std::max(from, 1); c <= n; ++c) {
    if (at(line, c) == ',') return c;
  }
  return 0;
}

// The kind of the last operand accepted with a keyword or flag, which decides how a later operand
// without '=' is taken.
enum class Kw { none, nam, id, num, flag };

// kw4 must supply 4 characters, so a shorter word is padded by the caller. A one-digit maximum
// gets an extra blank to line up with two-digit ones.
void too_long(const char* kw4, int max) {
  std::string s = " MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR ";
  s.append(kw4, 4);
  s += "IS ";
  if (max < 10) s += ' ';
  s += std::to_string(max);
  pqc::direct_framed(s);
}

void not_recognized(std::string_view operand) {
  std::string s = " PARAMETER NOT RECOGNIZED: ";
  s.append(operand.substr(0, std::min<std::size_t>(operand.size(), 8)));
  pqc::direct_framed(s);
}

// Job id value: blank-filled, placed right-justified in the 4 characters.
void set_id(char* jid, std::string_view v) {
  // The value must not be longer than the field, or the copy would start before jid; callers check
  // this first. In a 4-character field "12" is stored as two blanks and then 12.
  std::memset(jid, ' ', PQ_SHORT_WIDTH);
  std::memcpy(jid + PQ_SHORT_WIDTH - v.size(), v.data(), v.size());
}

// The job selection template's results and the state of its scan.
struct TemplateScan {
  char* qname;
  char* jname;
  char* jid;
  int& pe;
  int& media;
  int& priority;
  int& copies;
  int& release;
  int& status;
  bool flags_first;  // RE and HO are flags before any keyword too
  bool keyword_seen = false;
  Kw recent = Kw::none;
  int recent_flag = 2;
};

// An operand without '=' ending before column e: RE or HO, the queue name
// before any keyword (e moves past it), or a further value of the most
// recent keyword. False when the scan ends here.
bool bare_operand(TemplateScan& t, const char* line, int last, int c, int& e, std::string_view op) {
  if (op.empty()) return false;
  const bool re = op.substr(0, 2) == "RE";
  const bool ho = op.substr(0, 2) == "HO";
  if ((t.flags_first || t.keyword_seen) && (re || ho)) {
    t.release = re ? 1 : 0;
    t.recent = Kw::flag;
    t.recent_flag = t.release;
    return true;
  }
  if (!t.keyword_seen) {
    int q = c;
    int dummy = 0;
    pqc_get_qname_(line, last, q, t.qname, dummy, t.status);
    if (t.status != 0) return false;
    e = q;
    return true;
  }
  switch (t.recent) {
    case Kw::nam:
      std::memcpy(t.jname, op.data(), std::min<std::size_t>(op.size(), PQ_NAME_WIDTH));
      break;
    case Kw::id:
      if (op.size() > PQ_SHORT_WIDTH) {
        too_long("ID  ", 4);
        t.status = -3;
        return false;
      }
      set_id(t.jid, op);
      break;
    case Kw::flag:
      t.release = t.recent_flag;
      break;
    case Kw::num:  // the value is read again, unchanged
    case Kw::none:
      break;
  }
  return true;
}

// A keyword operand with its '=' at eq. False with status -3, after the
// message, when the keyword is unknown or its value too long.
bool keyword_operand(TemplateScan& t, std::string_view op, std::size_t eq) {
  t.keyword_seen = true;
  const std::string_view kw = op.substr(0, std::min<std::size_t>(eq, 2));
  const std::string_view value = op.substr(eq + 1);
  if (kw == "NA") {
    if (value.size() > PQ_NAME_WIDTH) {
      too_long("NAM ", 16);
      t.status = -3;
      return false;
    }
    std::memset(t.jname, ' ', PQ_NAME_WIDTH);
    std::memcpy(t.jname, value.data(), value.size());
    t.recent = Kw::nam;
  } else if (kw == "ID") {
    if (value.size() > PQ_SHORT_WIDTH) {
      too_long("ID  ", 4);
      t.status = -3;
      return false;
    }
    set_id(t.jid, value);
    t.recent = Kw::id;
  } else if (kw == "ME" || kw == "PR" || kw == "CO" || kw == "PE") {
    int* target = kw == "ME" ? &t.media : kw == "PR" ? &t.priority : kw == "CO" ? &t.copies : &t.pe;
    *target = pqc::read_int8(value.substr(0, std::min<std::size_t>(value.size(), 8)));
    t.recent = Kw::num;
  } else {
    not_recognized(op.substr(0, eq));
    t.status = -3;
    return false;
  }
  return true;
}

}  // namespace

// Finds the name after a comma, blank-pads it and fetches that queue. A pos on a blank or comma is
// the separator itself; on other characters the next comma is. In "QDEL,AB" with pos 1 and n 7 the
// separator is column 5, the end is 8 and the length 8 - 5 - 1 = 2.
void pqc_get_qname_(const char* line, const int& n, int& pos, char* qname, int& second, int& status) {
  std::memset(qname, 0, PQ_NAME_WIDTH);
  second = 0;
  // This value stands for a missing or unusable name in each return before the fetch.
  status = -3;
  const int last = std::clamp(n, 0, kQadLineWidth);
  int p = std::max(pos, 1);
  if (p > last) return;
  if (at(line, p) != ' ' && at(line, p) != ',') {
    p = comma_from(line, last, p);
    if (p == 0) return;
  }
  int e = comma_from(line, last, p + 1);
  if (e == 0) {
    if (p >= last) return;
    e = last + 1;
  }
  const int len = e - p - 1;
  if (len < 1 || len > static_cast<int>(PQ_NAME_WIDTH)) return;
  std::memset(qname, ' ', PQ_NAME_WIDTH);
  // line + p is zero-based and so points at the column after the separator.
  std::memcpy(qname, line + p, static_cast<std::size_t>(len));
  const PqField f = pqc::qfield(qname);
  pqd_ftn_get_queue_(f.data(), status);
  // A failed fetch leaves the caller's position where it was.
  if (status >= 0) pos = e;
}

void pqc_parse_template_(const char* line, const int& n, int& pos, char* qname, char* jname, char* jid,
                         int& pe, int& media, int& priority, int& copies, int& release, int& status) {
  std::memset(qname, 0, PQ_NAME_WIDTH);
  std::memset(jname, 0, PQ_NAME_WIDTH);
  std::memset(jid, 0, PQ_SHORT_WIDTH);
  pe = media = priority = copies = 0;
  const bool flags_first = release == -999;
  release = 2;
  status = 0;
  const int last = std::clamp(n, 0, kQadLineWidth);
  int c = comma_from(line, last, pos);
  if (c == 0) return;
  TemplateScan t{qname, jname, jid, pe, media, priority, copies, release, status, flags_first};
  for (;;) {
    const int p = c + 1;
    if (p > last) return;
    int e = comma_from(line, last, p);
    if (e == 0) e = last + 1;
    const std::string_view op(line + p - 1, static_cast<std::size_t>(e - p));
    const std::size_t eq = op.find('=');
    const bool go_on =
        eq == std::string_view::npos ? bare_operand(t, line, last, c, e, op) : keyword_operand(t, op, eq);
    if (!go_on) return;
    c = e;
    pos = c;
  }
}
