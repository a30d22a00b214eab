// Records for tests: one record-field put, and queue profiles built from
// texts named as the protocol's field table names their fields.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "wire/field_text.h"
#include "wire/protocol.h"
#include "wire/records.h"

namespace vktest {

// A record field set to text (cut to the field), padded with pad.
template <std::size_t N>
void put(std::array<char, N>& field, std::string_view text, char pad = '\0') {
  pqw::put_text(field, text, pad);
}

// A queue profile whose text fields (profile fields 1-17) are padded with
// pad, those named in texts ("queue_name", "vendor", ... as in
// pqw::kQueueRecord) holding their text; the integers are zero.
inline QueueProfile profile_of(std::initializer_list<std::pair<std::string_view, std::string_view>> texts,
                               char pad = '\0') {
  QueueProfile q{};
  auto* bytes = reinterpret_cast<char*>(&q);
  for (const pqw::Field& f : pqw::kQueueRecord)
    if (f.kind == pqw::Kind::kBlock) std::memset(bytes + f.offset, pad, static_cast<std::size_t>(f.width));
  for (const auto& [name, text] : texts) {
    const pqw::Field* field = nullptr;
    for (const pqw::Field& f : pqw::kQueueRecord)
      if (f.kind == pqw::Kind::kBlock && name == f.name) field = &f;
    if (field == nullptr) {
      ADD_FAILURE() << "no text field " << name << " in a queue profile";
      continue;
    }
    std::memcpy(bytes + field->offset, text.data(),
                std::min(text.size(), static_cast<std::size_t>(field->width)));
  }
  return q;
}

// The queue profile most tests use: despooler DSP1 of a HEWLETT-PACKARD pen
// plotter, continuous media, 8 pens, density 1600, the output mode (0: none
// given) and the paths it needs; NUL-padded as the daemon keeps it.
inline QueueProfile make_profile(const std::string& name, int mode, const std::string& line = "",
                                 const std::string& dir = "", const std::string& sysq = "",
                                 const std::string& mcl = "") {
  const std::string m = mode ? std::to_string(mode) : "";
  QueueProfile p = profile_of({{"queue_name", name},
                               {"despooler_name", "DSP1"},
                               {"vendor", "HEWLETT-PACKARD"},
                               {"plotter_type", "P"},
                               {"media_control", "C"},
                               {"output_mode", m},
                               {"plotter_line", line},
                               {"directory", dir},
                               {"system_queue", sysq},
                               {"message_line", mcl}});
  p.pens = 8;
  p.density = 1600;
  return p;
}

}  // namespace vktest
