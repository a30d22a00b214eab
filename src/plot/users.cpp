// The users display: every client connected to the plot daemon with its
// node, its kind and the activity it last reported.
#include <cstdio>
#include <cstring>
#include <string>

#include "plot/batch_json.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "plot/safe_text.h"
#include "shar/pqi_p.h"
#include "wire/protocol.h"

namespace {

// Asks pqd_user for one client at a time and lays each out in a blank-filled 80-byte buffer, with
// node, kind and activity at fixed offsets. pq660_ drives the loop, put copies the fields in and
// pq609_ is handed the finished buffer. The return value of pqd_user steers the loop: a negative
// one ends the display with status -1, and 0 marks the last client. Each client also goes to
// qad_json_user before its line is built.
constexpr int kLineWidth = 80;
constexpr int kWritten = 78;
constexpr int kNodeColumn = 4;  // 0-based offsets of the columns
constexpr int kNodeWidth = 16;
constexpr int kKindColumn = 23;
constexpr int kKindWidth = 12;
constexpr int kActivityColumn = 36;
constexpr int kActivityWidth = 40;
constexpr int kActivityTaken = 79;  // characters of an activity that take part

// Cuts text at the column's width and adds neither NUL nor padding, so the caller must have filled
// the line with blanks first.
void put(char* line, int column, int width, const char* text, std::size_t length) {
  const std::size_t n = length < static_cast<std::size_t>(width) ? length : static_cast<std::size_t>(width);
  std::memcpy(line + column, text, n);
}

void heading() {
  char line[kLineWidth];
  std::memset(line, ' ', sizeof line);
  put(line, kNodeColumn, kNodeWidth, "Node", 4);
  put(line, kKindColumn, kKindWidth, "Client", 6);
  put(line, kActivityColumn, kActivityWidth, "Activity", 8);
  pq609_(kWritten, line, 1, 0);
  std::memset(line, ' ', sizeof line);
  put(line, kNodeColumn, kNodeWidth, "====", 4);
  put(line, kKindColumn, kKindWidth, "======", 6);
  put(line, kActivityColumn, kActivityWidth, "========", 8);
  pq609_(kWritten, line, 0, 0);
}

}  // namespace

void pq660_(int& status) {
  status = 0;
  qad_json_users();
  bool first = true;
  for (;;) {
    char line[kLineWidth];
    std::memset(line, ' ', sizeof line);
    const char* node = nullptr;
    const char* activity = nullptr;
    int kind = 0;
    const int remaining = pqd_user(&node, &kind, &activity);
    if (remaining < 0) {
      const qad_console::ErrorText error;
      qad_console::write("\n*** ERROR, PLOT DAEMON NOT RESPONDING\n\n");
      status = -1;
      return;
    }
    if (node == nullptr && activity == nullptr) return;  // no clients: nothing is written
    // Takes the texts before they are masked or cut to column width; strnlen bounds the scan at
    // kMessageArea bytes.
    qad_json_user(
        node != nullptr ? std::string(node, strnlen(node, pqw::kMessageArea)).c_str() : "", kind,
        activity != nullptr ? std::string(activity, strnlen(activity, pqw::kMessageArea)).c_str() : "");

    if (first) {
      heading();
      first = false;
    }
    const std::string node_text =
        qad_safe_text(node != nullptr ? std::string_view(node, strnlen(node, kNodeWidth)) : "");
    put(line, kNodeColumn, kNodeWidth, node_text.data(), node_text.size());
    const char* kind_name = pqw::client_kind_name(kind);
    put(line, kKindColumn, kKindWidth, kind_name, std::strlen(kind_name));

    const std::string safe_activity = qad_safe_text(
        activity != nullptr ? std::string_view(activity, strnlen(activity, kActivityTaken)) : "");
    const char* act = safe_activity.c_str();
    const std::size_t length = safe_activity.size();
    // An activity of 40 characters or more is split at the last blank among offsets 39 to 1. With
    // 50 characters and that blank at 30, the first line gets 30 characters and the second the
    // other 20, blank included. Without such a blank split stays 0, and the text starts on the
    // second line.
    if (length < static_cast<std::size_t>(kActivityWidth)) {
      put(line, kActivityColumn, kActivityWidth, act, length);
    } else {
      int split = 0;
      for (int i = kActivityWidth - 1; i >= 1; --i) {
        if (act[i] == ' ') {
          split = i;
          break;
        }
      }
      put(line, kActivityColumn, kActivityWidth, act, static_cast<std::size_t>(split));
      pq609_(kWritten, line, 0, 0);
      std::memset(line, ' ', sizeof line);
      put(line, kActivityColumn, kActivityWidth, act + split, length - static_cast<std::size_t>(split));
    }
    pq609_(kWritten, line, 0, remaining == 0 ? 1 : 0);
    if (remaining == 0) return;
  }
}
