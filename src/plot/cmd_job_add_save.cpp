// ADD and SAVE: submit a local plot file as a new job, and copy a job's
// plot file out of the daemon into a new local file, 512 bytes per block.
#include <array>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upd.h"
#include "syss/cfix/fm.h"
#include "syss/shar/charfield.h"

namespace {

constexpr int kAdd = 620;
constexpr int kSave = 621;
constexpr int kSpecMax = 132;

// 1-based column c of the line.
char at(const char* line, int c) { return line[c - 1]; }

// The operand that starts after the comma in column c (empty at the end of
// the line); c moves to the comma that ends it.
std::string_view next_operand(const char* line, int last, int& c) {
  if (c + 1 > last) return {};
  int e = c + 1;
  while (e <= last && at(line, e) != ',') ++e;
  std::string_view op(line + c, static_cast<std::size_t>(e - c - 1));
  c = e;
  return op;
}

// First comma at or after the scan position, 0 when none.
int first_comma(const char* line, int last, int pos) {
  for (int c = std::max(pos, 1); c <= last; ++c) {
    if (at(line, c) == ',') return c;
  }
  return 0;
}

// Asks for a file specification: the answer's first 132 characters,
// without leading and trailing blanks (empty at end of input).
std::string ask_spec(const char* prompt) {
  qad_batch_no_dialogue();
  pqc::paged(prompt, 1, 0);
  char answer[kSpecMax];
  std::memset(answer, ' ', sizeof answer);
  const int n = kSpecMax;
  pqc_read_answer_(n, answer);
  return std::string(answer, static_cast<std::size_t>(pqc::trimmed_len(answer, kSpecMax)));
}

// The file specification as the file layer takes it (folded to lower case on
// UNIX, where the console's upper-casing would otherwise change the name).
CountedString file_spec(std::string spec) {
  if (pqc::is_unix()) {
    std::array<char, kSpecMax + 1> buf{};
    std::memcpy(buf.data(), spec.data(), std::min<std::size_t>(spec.size(), kSpecMax));
    foldwn_(buf.data());
    spec.assign(buf.data(), std::min<std::size_t>(spec.size(), kSpecMax));
  }
  return CountedString(spec);
}

// ADD's file specification: the operand after the queue when it is no
// attribute and at least two characters long, else asked for. attrs moves
// past the operand taken. False with status set when there is none.
bool add_spec(const char* line, int last, int p, int& attrs, std::string& spec, int& status) {
  int c = p;
  const std::string_view op = next_operand(line, last, c);
  if (op.find('=') == std::string_view::npos && op.size() >= 2) {
    if (op.size() > static_cast<std::size_t>(kSpecMax)) {
      pqc::msg(24, nullptr, kAdd);
      status = -3;
      return false;
    }
    spec.assign(op);
    attrs = c;
    return true;
  }
  spec = ask_spec("ENTER THE FILE SPECIFICATION");
  if (spec.empty()) {
    status = -4;
    return false;
  }
  return true;
}

// Checks that the plot file to add names a folder and exists; fs becomes the
// file specification as the file layer takes it. False after the message.
bool add_file_exists(const std::string& spec, CountedString& fs) {
  fs = CountedString(spec);
  CountedString dir;
  CountedString name;
  const int32_t type = FM_TYPE_PLOT;
  int32_t st = 0;
  fm1861_(fs, type, dir, name, st);
  if (st < 0) {
    pqc::msg(32, nullptr, kAdd);
    return false;
  }
  if (dir.len <= 0) {
    pqc::msg(20, nullptr, kAdd);
    return false;
  }
  fs = file_spec(spec);
  fm1500_(fs, type, st);
  if (st < 0) {
    pqc::msg(32, nullptr, kAdd);
    return false;
  }
  if (st == 1) {
    pqc::msg(19, nullptr, kAdd);
    return false;
  }
  return true;
}

// Reads ADD's job attributes from column attrs into jbinfo, with the
// defaults for those not given. False with status set after a bad operand.
bool add_attributes(const char* line, int last, int attrs, int& status) {
  pq_clear(jbinfo);
  char further[PQ_NAME_WIDTH];
  char jid[PQ_SHORT_WIDTH];
  int pe = 0;
  int release = -999;
  int a = attrs;
  int pst = 0;
  pqc_parse_template_(line, last, a, further, jbinfo.job_name.data(), jid, pe, jbinfo.media, jbinfo.priority,
                      jbinfo.copies, release, pst);
  if (pst == -3) {
    status = pst;
    return false;
  }
  if (pst == -2 || pst == -1) {
    status = pst;
    pqc::msg(2, further, kAdd);
    return false;
  }
  jbinfo.job_id = pqc::read_int8(std::string_view(jid, PQ_SHORT_WIDTH));
  if (jbinfo.media == 0) jbinfo.media = PQ_DEFAULT_MEDIA;
  if (jbinfo.priority == 0) jbinfo.priority = PQ_DEFAULT_PRIORITY;
  if (jbinfo.copies == 0) jbinfo.copies = PQ_DEFAULT_COPIES;
  jbinfo.released = release == 2 ? 1 : release;
  return true;
}

// SAVE's output file specification: the operand after the selection when at
// least two characters long, else asked for. False with status set when
// there is none.
bool save_spec(const char* line, int last, int& c, std::string& spec, int& status) {
  const std::string_view op = next_operand(line, last, c);
  if (op.size() >= 2) {
    if (op.size() > static_cast<std::size_t>(kSpecMax)) {
      pqc::msg(24, nullptr, kSave);
      status = -3;
      return false;
    }
    spec.assign(op);
    return true;
  }
  spec = ask_spec("Enter The File Specification");
  if (spec.empty()) {
    pqc::msg(21, nullptr, kSave);
    status = -3;
    return false;
  }
  return true;
}

// Checks that the output file names a folder and does not exist yet; fs
// becomes the file specification as the file layer takes it. False after the
// message.
bool save_target_new(const std::string& spec, CountedString& fs) {
  if (spec.find_first_of("]/:") == std::string::npos) {
    pqc::msg(20, nullptr, kSave);
    return false;
  }
  fs = file_spec(spec);
  const int32_t type = FM_TYPE_PLOT;
  int32_t st = 0;
  fm1500_(fs, type, st);
  if (st == 0) {
    pqc::msg(34, nullptr, kSave);
    return false;
  }
  return true;
}

// Reads the job selection into cmdtem; only the selection operand goes to
// the template parser. False with status set (or no job id) after the
// message.
bool save_selection(std::string_view selection, int& status) {
  std::array<char, kQadLineWidth> sel;
  sel.fill(' ');
  sel[0] = ',';
  std::memcpy(sel.data() + 1, selection.data(), selection.size());
  sel[selection.size() + 1] = ',';
  const int sn = static_cast<int>(selection.size()) + 2;
  int sp = 1;
  char qname[PQ_NAME_WIDTH];
  int pe = 0;
  int release = 0;
  pqc_parse_template_(sel.data(), sn, sp, qname, cmdtem.job_name.data(), cmdtem.job_id.data(), pe,
                      cmdtem.media, cmdtem.priority, cmdtem.copies, release, status);
  // The job id is checked first: an operand the parser refused set none.
  if (pqc::all_blank(cmdtem.job_id.data(), PQ_SHORT_WIDTH, true)) {
    pqc::msg(21, nullptr, kSave);
    return false;
  }
  if (status == -3) return false;
  if (status == -2 || status == -1) {
    pqc::msg(status == -2 ? 1 : 2, qname, kSave);
    return false;
  }
  return true;
}

// Reports a failed download of the job into the output file fs.
void save_fault_message(PqTransferFault fault, const CountedString& fs) {
  switch (fault) {
    case PQ_XFER_DONE:
      break;
    case PQ_XFER_LOCAL_OPEN:
      pqc::msg(25, nullptr, kSave);
      break;
    case PQ_XFER_LOCAL_WRITE: {
      pqc::error_paged("ERROR WRITING TO FILE", 0, 0);
      std::string shown = fs.str();
      shown.resize(kSpecMax, ' ');
      pqc::error_paged(shown, 1, 0);
      pqc::msg(27, nullptr, kSave);
      break;
    }
    default:
      pqc::error_paged("ERROR READING INPUT FILE", 1, 0);
      break;
  }
}

}  // namespace

void pq620_(const char* line, const int& n, const int& pos, int& status) {
  const int last = std::clamp(n, 0, kQadLineWidth);
  int p = pos;
  char qname[PQ_NAME_WIDTH];
  if (!pqc::queue_operand(line, last, p, qname, status, kAdd)) return;
  if (qustat.closed == 1) {
    pqc::msg(37, nullptr, kAdd);
    return;
  }
  std::string spec;
  int attrs = p;  // the job attributes start after this comma
  if (!add_spec(line, last, p, attrs, spec, status)) return;
  CountedString fs;
  if (!add_file_exists(spec, fs)) return;
  if (!add_attributes(line, last, attrs, status)) return;

  // Local file, first-byte test, job file, blocks, close and submit, with
  // every file closed (the job file discarded) after a failure.
  const PqField q = pqc::qfield(qname);
  PqTransferFault fault = PQ_XFER_DONE;
  // Once only the submit's reply is to come, nothing follows it but the
  // logout: that may travel before it is read.
  const PqSubmitAlone then_logout([] { pqi_logout_ahead(); });
  const int id = xiPQI_upload(fs.view(), q.data(), q.data(), true, &fault);
  if (fault != PQ_XFER_DONE) {
    status = id < 0 ? id : -1;
    const bool local = fault == PQ_XFER_LOCAL_OPEN || fault == PQ_XFER_LOCAL_READ;
    pqc::msg(local ? 32 : fault == PQ_XFER_NOT_PLOT ? 33 : 8, nullptr, kAdd);
    return;
  }
  status = id;
  pqc::job_added(id);
}

void pq621_(const char* line, const int& n, const int& pos, int& status) {
  const int last = std::clamp(n, 0, kQadLineWidth);
  if (!pqc::has_operand(line, last, pos)) {
    status = -4;
    return;
  }
  int c = first_comma(line, last, pos);
  const std::string_view selection = next_operand(line, last, c);
  std::string spec;
  if (!save_spec(line, last, c, spec, status)) return;
  CountedString fs;
  if (!save_target_new(spec, fs)) return;
  if (!save_selection(selection, status)) return;

  // The first job that matches, in any queue.
  if (!pqc::first_job_anywhere(status, kSave)) return;
  if (jbinfo.active != 0) {
    pqc::msg(28, nullptr, kSave);
    return;
  }

  // Output file, job file, blocks until the daemon's end of file; a
  // failure closes the job file and deletes the partial output file.
  const PqField q = pqc::qfield(qinfo.queue_name.data());
  PqTransferFault fault = PQ_XFER_DONE;
  status = xiPQI_download(fs.view(), q.data(), jbinfo.job_id, &fault);
  save_fault_message(fault, fs);
}
