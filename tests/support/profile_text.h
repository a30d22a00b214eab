// Expected text of the queue profile display: one line per field, the
// values as the display writes them.
#pragma once

#include <string>

#include "console_text.h"

namespace vktest::text {

// One display line: label at column 4, "=" at 28, the value from 30.
inline std::string field(const std::string& label, const std::string& value) {
  std::string s = "   " + label;
  s.resize(27, ' ');
  return s + "= " + value + E;
}

// The shown values of one profile (" ": an empty text field).
struct Profile {
  std::string despooler = "D1", vendor = "HEWLETT-PACKARD", type = "Pen", pens = "8", ctr = " ", model = " ",
              switches = " ", media = "Non-Continuous Form", distance = "255", mode = "Queue", line = " ",
              sysq = "SQ", dir = " ", density = "1600", interval = " ", mesline = " ", hor = "0", ver = "0",
              spi = "0", opt = "None";
};

// The profile block of one queue (UNIX: two line ends before the name, no
// message interval line).
inline std::string block(const std::string& name, const Profile& p, bool unix_variant = true) {
  std::string n = name;
  n.resize(16, ' ');
  std::string d = p.despooler;
  d.resize(16, ' ');
  std::string s =
      (unix_variant ? E + E : E) + n + E + field("Despooler Name", d) +
      field("Plotter Vendor", p.vendor + " ") + field("Plotter Type", p.type) +
      field("Number Of Pens", p.pens) + field("Controller ID", p.ctr == " " ? " " : p.ctr + " ") +
      field("Plotter Model", p.model == " " ? " " : p.model + " ") +
      field("Plotter Switches", p.switches == " " ? " " : p.switches + " ") +
      field("Media Control", p.media) + field("Distance Between Plots", p.distance) +
      field("Output Mode", p.mode) + field("Plotter Com Line", p.line == " " ? " " : p.line + " ") +
      field("System Queue Name", p.sysq) + field("Directory Pathname", p.dir == " " ? " " : p.dir + " ") +
      field("Tape Density", p.density);
  if (!unix_variant) s += field("Message Interval", p.interval == " " ? " " : p.interval + " ");
  s += field("Message Com Line", p.mesline == " " ? " " : p.mesline + " ") +
       field("Horizontal Maximum", p.hor) + field("Vertical Maximum", p.ver) +
       field("Steps Per Inch", p.spi) + field("Optimization Level", p.opt);
  return s;
}

// A whole PROFILE of one queue: no page start, page end and a line end.
inline std::string single(const std::string& name, const Profile& p, bool unix_variant = true) {
  return block(name, p, unix_variant) + E + E;
}

}  // namespace vktest::text
