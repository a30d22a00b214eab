// Node-wide commands ALL, NODE and PAGE: a table-driven keyword grammar
// (tokens looked up level by level, handlers and actions per entry), the
// set-all and despooler-all actions, the node change and the page length.
#include <cstdio>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "plot/safe_text.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"

namespace {

constexpr const char* kSep = ",= \t";
// An entry's delimiters apply to the token after it. In "ALL DIR=X=Y" the first "=" ends DIR under
// ALL's kSep, then the value is read with this set and stays whole as "X=Y".
constexpr const char* kSepNoEquals = ", \t";

// Flag word bits of the despooler-all action.
constexpr int kFlagNow = 0x01;
constexpr int kFlagEop = 0x02;
constexpr int kFlagEoj = 0x04;
constexpr int kFlagStop = 0x10;
constexpr int kFlagDown = 0x20;
constexpr int kFlagKill = 0x40;

// Flag words of DIR and MESS choose their request.
constexpr int kSetDirectory = 1;
// These values overlap kFlagNow and kFlagEop, which is harmless only because set_all_action
// compares the flags of its own entry while despooler_all_action combines those of its path.
constexpr int kSetMessageLine = 2;

int parse_step(QadParseContext& ctx);
int node_action(QadParseContext& ctx);
int page_action(QadParseContext& ctx);
int set_all_action(QadParseContext& ctx);
int despooler_all_action(QadParseContext& ctx);

int err(QadParseContext& ctx) { return xiQAD__Err(ctx); }

// The lone end entry matches whatever token arrives and leaves it in ctx.argument for the parent's
// action. A further word goes to err with code -1.
constexpr QadKeyword kArgumentTable[] = {
    {"", kSepNoEquals, "", nullptr, nullptr, err, nullptr, nullptr, -1, 0, nullptr},
};

constexpr QadKeyword kConditionTable[] = {
    {"EOJ", kSep, "", nullptr, nullptr, err, nullptr, " At EOJ.", -1, kFlagEoj, nullptr},
    {"EOP", kSep, "", nullptr, nullptr, err, nullptr, " At EOP.", -1, kFlagEop, nullptr},
    {"NOW", kSep, "", nullptr, nullptr, err, nullptr, " Now.", -1, kFlagNow, nullptr},
    {"", "", "", nullptr, err, err, nullptr, nullptr, -11, 0, nullptr},
};

// KILL and START take no further word, so their work runs as the end handler and the action slot
// stays null; filling both would run it twice. STOP and DOWN have a default token, so they descend
// into kConditionTable even when no condition is typed.
constexpr QadKeyword kAllTable[] = {
    {"DIR", kSepNoEquals, "", kArgumentTable, err, parse_step, set_all_action,
     "Setting All Output Directories.", -2, kSetDirectory, "All Directories Set - ( Restart Despooler(s) )."},
    {"DOWN", kSep, "EOJ", kConditionTable, err, parse_step, despooler_all_action,
     "Shutting Down All Despoolers", -3, kFlagDown, "Shutting Down"},
    {"KILL", kSep, "", nullptr, despooler_all_action, err, nullptr, "Killing All Despoolers.", -4, kFlagKill,
     "Killed."},
    {"MESS", kSepNoEquals, "", kArgumentTable, err, parse_step, set_all_action,
     "Setting All Message Communication Lines.", -2, kSetMessageLine,
     "All Message Lines Set - ( Restart Despooler(s) )."},
    {"START", kSep, "", nullptr, despooler_all_action, err, nullptr, "Starting All Despoolers.", -4, 0,
     "Started."},
    {"STOP", kSep, "NOW", kConditionTable, err, parse_step, despooler_all_action, "Stopping All Despoolers",
     -3, kFlagStop, "Stopped"},
    {"", "", "", nullptr, err, err, nullptr, nullptr, -5, 0, nullptr},
};

}  // namespace

const QadKeyword qad_top_table[] = {
    {"ALL", kSep, "", kAllTable, err, parse_step, nullptr, nullptr, -6, 0, nullptr},
    {"NODE", kSep, "", kArgumentTable, err, parse_step, node_action, "Changing Plot Servers.", -2, 0,
     nullptr},
    {"PAGE", kSep, "999", kArgumentTable, err, parse_step, page_action, nullptr, -10, 0, nullptr},
    {"", "", "", nullptr, err, err, nullptr, nullptr, -7, 0, nullptr},
};

namespace {

// The next token from ctx.scan ending at one of delimiters (leading
// delimiters skipped; an empty delimiter set takes the rest of the line).
// The delimiter after the token becomes a NUL. nullptr when none is left.
char* next_token(QadParseContext& ctx, const char* delimiters) {
  char* p = ctx.scan;
  if (p == nullptr) return nullptr;
  p += std::strspn(p, delimiters);
  if (*p == '\0') {
    ctx.scan = p;
    return nullptr;
  }
  char* end = p + std::strcspn(p, delimiters);
  // At the end of the text, scan stays on the NUL, so the next call finds nothing instead of
  // reading past the buffer.
  if (*end != '\0') {
    *end = '\0';
    ctx.scan = end + 1;
  } else {
    ctx.scan = end;
  }
  return p;
}

// Exact, case-sensitive match. The table has no length, so it must finish with an empty keyword;
// that entry is returned for an unknown or null token and supplies the level's handlers and error
// code.
const QadKeyword* lookup(const QadKeyword* table, const char* token) {
  const QadKeyword* e = table;
  for (; e->keyword[0] != '\0'; ++e) {
    if (token != nullptr && std::strcmp(e->keyword, token) == 0) return e;
  }
  return e;
}

// Handles one grammar level and recurses through the entry's more_handler. The next token is
// fetched before the handler is chosen, as its presence decides between more_handler and
// end_handler. Actions run on the way back up, so a parent's action sees the argument and path
// entries its children left.
int parse_step(QadParseContext& ctx) {
  if (ctx.matched == 0) {
    ctx.token = next_token(ctx, kSep);
    ctx.depth = -1;
  }
  const QadKeyword* entry = lookup(ctx.table != nullptr ? ctx.table : qad_top_table, ctx.token);
  ++ctx.matched;
  ctx.path.push_back(entry);
  ++ctx.depth;
  ctx.argument = entry->keyword[0] == '\0' ? ctx.token : nullptr;
  if (ctx.token != nullptr) ctx.token = next_token(ctx, entry->delimiters);
  // An entry whose more_handler is parse_step needs a next_table, since a null one would send the
  // lookup back to qad_top_table.
  ctx.table = entry->next_table;
  // A default is treated as if typed: "PAGE" alone continues with "999". An entry without one must
  // hold "" and not null, because the first character is read next.
  if (ctx.token == nullptr || ctx.token[0] == '\0') ctx.token = entry->default_token;

  QadAction handler = ctx.token[0] != '\0' ? entry->more_handler : entry->end_handler;
  ctx.result = handler != nullptr ? handler(ctx) : 0;
  // The action runs even after the handler reported an error, and its return value replaces that
  // result. An action that must not follow an error has to test ctx.result first.
  if (entry->action != nullptr) ctx.result = entry->action(ctx);

  --ctx.depth;
  // Only the outermost level clears the path; inner levels leave their entries there for the
  // actions above them.
  if (ctx.depth < 0) {
    ctx.path.clear();
    ctx.matched = 0;
  }
  return ctx.result;
}

// Needs a depth inside the path. This holds in handlers and actions because parse_step lowers
// depth only after both have run.
const QadKeyword& current(const QadParseContext& ctx) {
  return *ctx.path[static_cast<std::size_t>(ctx.depth)];
}

int node_action(QadParseContext& ctx) {
  if (ctx.result != 0) return ctx.result;
  return xiPQI_Node(ctx.argument != nullptr ? ctx.argument : "", ctx.prompt, current(ctx).activity);
}

// Accepts a non-empty run of digits that QAD_Page does not answer with a negative value. Otherwise
// depth is back at the PAGE entry, so xiQAD__Err reports its code, -10.
int page_action(QadParseContext& ctx) {
  const char* count = ctx.argument != nullptr ? ctx.argument : "";
  bool digits = count[0] != '\0';
  for (const char* p = count; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
  if (digits) {
    const int length = QAD_Page(count);
    if (length >= 0) return length;
  }
  return xiQAD__Err(ctx);
}

// Writes an empty line, the activity followed by ".. " and an empty line.
void announce(const std::string& activity) {
  const std::string text = activity + ".. ";
  pq609_(static_cast<int>(text.size()), text.c_str(), 1, 1);
}

// Reporting the activity to the daemon failed: result -8, nothing written
// (batch mode says so).
int activity_failed() {
  qad_batch_failure("the plot daemon did not take the activity report");
  return -8;
}

int set_all_action(QadParseContext& ctx) {
  if (ctx.result != 0) return ctx.result;
  // Entries using this action need both an activity and a result_text, as neither is checked for
  // null.
  const QadKeyword& entry = current(ctx);
  if (xiPQI_set_action(entry.activity) != 0) return activity_failed();
  announce(entry.activity);
  const char* argument = ctx.argument != nullptr ? ctx.argument : "";
  const int result = entry.flags == kSetDirectory ? xiPQI_set_dir(argument) : xiPQI_set_mcl(argument);
  pq609_(static_cast<int>(std::strlen(entry.result_text)), entry.result_text, 0, 1);
  // The result text stands whether the request succeeded or not.
  if (result < 0)
    qad_batch_failure("the plot daemon did not take the setting (status " + std::to_string(result) + ")");
  return result;
}

int despooler_all_action(QadParseContext& ctx) {
  if (ctx.result != 0) return ctx.result;
  int flags = 0;
  std::string activity;
  std::string result_line;
  // Starts at 1 to pass over ALL. For "ALL STOP" the path is ALL, STOP, NOW: the flags become 0x10
  // | 0x01 = 0x11, the activity "Stopping All Despoolers Now." and the result line "Stopped Now."
  for (std::size_t i = 1; i < ctx.path.size(); ++i) {
    const QadKeyword& e = *ctx.path[i];
    flags |= e.flags;
    if (e.activity != nullptr) activity += e.activity;
    if (e.result_text != nullptr) {
      result_line += e.result_text;
    } else if (e.activity != nullptr && i != 1) {
      result_line += e.activity;
    }
  }
  if (xiPQI_set_action(activity.c_str()) != 0) return activity_failed();
  announce(activity);

  QueueProfile queue{};
  QueueStatus state{};
  pqc::WalkGuard walk;
  for (int got = xiPQI_get_firstq(&queue, &state); got == 0; got = walk.next_queue(&queue, &state)) {
    const bool running = state.despooler_up != 0;
    // Zero flags mean START, which takes only queues whose despooler is down. The others take
    // running ones, and DOWN also takes idle queues marked autorun.
    const bool selected =
        flags == 0 ? !running : (running || (state.autorun != 0 && (flags & kFlagDown) != 0));
    if (!selected) continue;

    char name[kQadLineWidth + 1] = {};
    xpcPQD__StrGCln(name, queue.queue_name.data(), kQadLineWidth);
    std::string text = "     ";
    text += qad_safe_text(name);
    text += "... ";
    // Pads to column 34 so the results line up: a five-letter name gives 5 + 5 + 4 = 14 characters
    // and gets 20 blanks. Longer text is not cut.
    if (text.size() < 34) text.append(34 - text.size(), ' ');
    pq609_(static_cast<int>(text.size()), text.c_str(), 0, -1);

    bool failed = false;
    if (flags == 0) {
      char reply[PQ_MESSAGE_WIDTH] = {};
      QueueStatus started{};
      failed = xiPQI_start(name, &started, reply) != 0;
    } else {
      // A refused stop counts as a failure only if the despooler was running; an idle autorun
      // queue under DOWN still shows the result line.
      failed = xiPQI_stop(name, flags) != 0 && running;
    }
    if (failed) {
      // The queue's name stands before it on the output line.
      const qad_console::ErrorText error;
      static constexpr char kFailed[] = "** FAILED **";
      pq609_(static_cast<int>(sizeof kFailed - 1), kFailed, 0, 0);
    } else {
      pq609_(static_cast<int>(result_line.size()), result_line.c_str(), 0, 0);
    }
  }
  qad_ret_(nullptr);
  // Failures of single queues appear only on their own lines and do not change the command's
  // result.
  return 0;
}

}  // namespace

// Known codes return a constant text and leave buffer untouched. Other codes return buffer itself,
// so the result must not be used after buffer is gone.
const char* qad_error_text(int code, char* buffer, int size) {
  switch (code) {
    case 0:
      return "ERROR: No Condition.";
    case -1:
      return "ERROR: Too Many Arguments.";
    case -2:
      return "ERROR: Command Requires Argument.";
    case -3:
      return "ERROR: Unknown Option.";
    case -4:
      return "ERROR: Options Not Allowed.";
    case -5:
      return "ERROR: Unknown Keyword.";
    case -6:
      return "ERROR: Command Requires Keyword.";
    case -7:
      return "ERROR: Unknown Command.";
    case -10:
      return "ERROR: Invalid line count.";
    case -11:
      return "ERROR: Unknown Sub-Keyword.";
    default:
      std::snprintf(buffer, static_cast<std::size_t>(size), "ERROR: Unknown Condition: %d .", code);
      return buffer;
  }
}

int xiQAD__Err(QadParseContext& ctx) {
  const int code =
      ctx.depth >= 0 && static_cast<std::size_t>(ctx.depth) < ctx.path.size() ? current(ctx).error_code : -7;
  // The longest generated text, with an eleven-character number, takes 40 bytes including its NUL.
  char buffer[64];
  const qad_console::ErrorText error;
  qad_console::put('\n');
  qad_console::write(qad_error_text(code, buffer, sizeof buffer));
  qad_console::put('\n');
  return code;
}

int qad_parse_line(QadParseContext& ctx) {
  ctx.table = qad_top_table;
  ctx.path.clear();
  ctx.depth = -1;
  ctx.matched = 0;
  ctx.result = 0;
  ctx.argument = nullptr;
  ctx.token = nullptr;
  return parse_step(ctx);
}

void pqd_ftn_all_cmds_(const char* line, const int& n, const int& position, int& status) {
  // Keeps the copy and its closing NUL inside the array; a rejected length gives -9 without any
  // message.
  if (n <= 0 || n >= kQadLineWidth) {
    status = -9;
    return;
  }
  char copy[kQadLineWidth + 1];
  // Parsing needs a private copy because next_token writes NULs into the text. ctx.token and
  // ctx.argument may point into it, so they are valid only during this call.
  std::memcpy(copy, line, static_cast<std::size_t>(n));
  copy[n] = '\0';
  QadParseContext ctx;
  ctx.scan = copy;
  status = qad_parse_line(ctx);
}

void pqd_ftn_qad_node_(const char* line, char* prompt, const CountedString& activity, int& status) {
  char copy[kQadLineWidth + 1];
  // Reads the full kQadLineWidth bytes, so the caller must supply a buffer that long. Trailing
  // blanks and the comma qad_turn appends are delimiters, so "NODE HOST," yields just NODE and
  // HOST.
  std::memcpy(copy, line, kQadLineWidth);
  copy[kQadLineWidth] = '\0';
  QadParseContext ctx;
  ctx.scan = copy;
  ctx.prompt = prompt;
  status = qad_parse_line(ctx);
}
