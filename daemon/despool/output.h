// The despooler's output seam: where the copies of a job go (plotter line,
// files in an output folder, the system print spooler) and the message line.
// The despooler calls it without holding the node's lock; tests put a fake
// behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output_rules.h"

namespace vd {

// The output settings of a despooler, taken from the queue's profile when
// it is raised.
struct OutputTarget {
  int mode = 0;      // output mode 1-7
  std::string line;  // plotter line or tape device, resolved
  std::string dir;   // output folder, resolved
  std::string sysq;  // system print spooler queue
  std::string mcl;   // message line, resolved; "" none
};

// One copy of a job on its way out.
class CopySink {
 public:
  virtual ~CopySink() = default;
  // Writes the n bytes of the job file found at offset off. false with why
  // set (the reason alone, as strerror gives it).
  virtual bool write(const char* p, std::size_t n, std::int64_t off, std::string& why) = 0;
  // Ends the copy. complete: every byte was written; the copy is made
  // durable and takes its final name (false with why set when it cannot).
  // Otherwise keep_partial says whether the bytes written so far stay for a
  // later continue or are removed.
  virtual bool finish(bool complete, bool keep_partial, std::string& why) = 0;
};

class Outputs {
 public:
  virtual ~Outputs() = default;
  // True when the system print spooler's command can be run.
  virtual bool spooler_available() = 0;
  // Hands the job file to the system print spooler queue. false with why set.
  virtual bool hand_to_spooler(const std::string& queue, int copies, const std::string& file,
                               std::string& why) = 0;
  // Opens copy number `copy` of job id on the target's line and/or as a
  // part file in its folder; fresh: the copy starts at byte 0. nullptr with
  // why set on failure.
  virtual std::unique_ptr<CopySink> open_copy(const OutputTarget& t, int id, int copy, bool fresh,
                                              std::string& why) = 0;
  // Removes the part file a stopped copy left in the target's folder.
  virtual void discard_part(const OutputTarget& t, int id, int copy) = 0;
  // Appends a stamped line to the message line at path without waiting;
  // a line that cannot take it at once misses it.
  virtual void message(const std::string& path, const std::string& text) = 0;
  // False with why set when the message line at path may not take the
  // daemon's lines (checked before a job is plotted; the job is then held).
  virtual bool message_line_usable(const std::string& path, std::string& why) { return true; }
};

// The outputs of the running system, opened under policy's rules.
std::shared_ptr<Outputs> system_outputs(const OutputPolicy& policy = {});

}  // namespace vd
