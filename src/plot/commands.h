// Queue and job command routines: listings, profiles, queue entry,
// modification and deletion, job submission, save, deletion, modification,
// move, copy and despooler control, with the operand parsers and dialogue
// primitives they share.
#pragma once

#include <cstdint>

// Every command routine receives the normalised command line (132 characters,
// upper case, separators normalised, ending with a comma), n = the column of
// that final comma, and the scan position w (1-based) from the dispatcher.
// The routines report their own failures on the console and leave a status
// in the caller's cell; the dispatcher acts only on -4 (operand missing or
// unusable in the unprefixed form: "Command Not Recognized").

// BRIEF (variant 1) and FULL (any other variant): list one queue or all
// queues with their jobs. Status: as left by the operand parse or the last
// daemon request.
void pq612_(const char* line, const int& n, const int& pos, const int& variant, int& status);

// PROFILE: show the profile of one queue, or of every queue.
void pq615_(const char* line, const int& n, const int& pos, int& status);

// QADD: interactive entry of a new queue profile; takes no operands.
// Status: that of the add request (or of the fetch that found the name).
void pq650_(int& status);

// QMOD: change a queue by keywords, interactively, or OPEN/CLOSE it.
// Status: -1 after a keyword error, otherwise the last request's status.
void pq652_(const char* line, const int& n, const int& pos, int& status);

// QDEL: delete a queue (after a warning when it still holds jobs).
// Status: that of the last request.
void pq651_(const char* line, const int& n, const int& pos, int& status);

// ADD: submit a plot file as a new job. Status: the new job id when
// positive; -4 with no operand or an empty file specification answer; -3 for
// an over-long specification or a parser error; otherwise the last status.
void pq620_(const char* line, const int& n, const int& pos, int& status);

// SAVE: copy a job's plot file out of the daemon into a new local file.
// Status: -4 with no operand; -3 for over-long or missing specification;
// otherwise the last status.
void pq621_(const char* line, const int& n, const int& pos, int& status);

// DELETE: delete jobs matching a template, asking Y/N/S/G for each.
void pq611_(const char* line, const int& n, const int& pos, int& status);

// MODIFY: change one job's name, media, priority, copies, held/released.
void pq613_(const char* line, const int& n, const int& pos, int& status);

// MOVE (variant 1) and COPY (variant 2) jobs to another queue. Status: -4
// with no operand at all; -3 with messages 23 and 22; else the last status.
void pq614_(const char* line, const int& n, const int& pos, const int& variant, int& status);

// START: set the next job template and raise or continue the despooler.
void pq616_(const char* line, const int& n, const int& pos, int& status);

// STOP: on entry status carries the form (-47 down, -48 end of plot,
// -49 end of job, -50 kill, other values a plain stop). Status: -4 with no
// operand or an unknown stop word (nothing sent); else the stop request's.
void pq617_(const char* line, const int& n, const int& pos, int& status);

// Operand parsers.

// Queue-name operand parser: takes the next operand from pos as a queue
// name (stored blank-padded in qname[16], NUL when none) and fetches that
// queue into qinfo/qustat. second is always set to 0. Status: 0 fetched,
// -1 not defined, -2 no queues, -3 missing, longer than 16 or fetch failed.
// On status >= 0 pos moves to the comma after the name.
void pqc_get_qname_(const char* line, const int& n, int& pos, char* qname, int& second, int& status);

// Template parser: walks the operands from pos, filling the queue name (16,
// NUL when none; fetched through the queue-name parser), job name (16), job
// id (4, right-justified), PE value, media, priority, copies and release flag
// (2 not given, 1 RE, 0 HO; incoming -999 makes a leading RE/HO a flag).
// Status: 0, -1, -2 as from the fetch; -3 after a printed operand error, a
// bad queue name or a failed fetch.
void pqc_parse_template_(const char* line, const int& n, int& pos, char* qname, char* jname, char* jid,
                         int& pe, int& media, int& priority, int& copies, int& release, int& status);

// Dialogue primitives.

// Answer reader: reads one console line (up to 144 characters); when its
// first n characters are not all blank, copies them without leading and
// trailing blanks, upper-cased, to the start of answer (other bytes of
// answer are left alone). Returns false at end of input.
bool pqc_read_answer_(const int& n, char* answer);

// Field prompt. length 8, 16 or 64: text field whose prompt shows its
// maximum; other positive length: text field; -1: integer field (value
// points to an int). mode 1 asks without default (value cleared first),
// mode 0 asks showing the current value as default; mode 2 and above
// displays the field with label width mode (2 = the label's own length).
// Returns false when end of input was met while asking.
bool pqc_field_prompt_(const int& field, const int& length, void* value, const int& mode);

// The command helper module (pqc, with cmd_support.h): the dialogue pieces
// shared by the queue entry and modification.
namespace pqc {

// End of input at a question that would otherwise be asked again: ends
// the program at once with status 0.
[[noreturn]] void end_of_input();

// Vendor codes and check messages of the queue entry and modification.
inline constexpr int kCalcomp = 2;
inline constexpr int kGerber = 4;
inline constexpr int kPluser = 5;
inline constexpr const char* kRequired = ">>> INPUT IS REQUIRED <<<";
inline constexpr const char* kRange = ">>> INPUT OUT OF RANGE <<<";
inline constexpr const char* kNoDirect = ">>> Direct Mode Not Supported By Windows NT Plot Servers <<<";

// Working copies of a queue profile's text fields during entry or
// modification, blank-filled when made.
struct Work {
  char qname[16];
  char despooler[8];
  char vendor[16];
  char type[1];
  char controller[8];
  char model[16];
  char switches[132];
  char media[1];
  char line[64];
  char sysq[64];
  char mesline[64];
  Work();
};

// Stores the working copies into qinfo, each field blank-padded; the com
// lines take line_len characters and the system queue name gets a NUL
// after its last non-blank character.
void store_work(const Work& w, int line_len);

// The output mode menu (an empty line, then one entry per line): the three
// tape and disk choices for GERBER, the five modes for the others.
void output_mode_menu(bool gerber);

// The optimization level menu (no empty line before it); GERBER offers
// levels 0 and 1 only.
void optimization_menu(bool gerber);

// The line question an output mode needs: field 10 (plotter com line) with
// no output mode or for modes 1 and 4 (which also need a message interval),
// field 22 (tape device) for modes 6 and 7, 0 for none.
int line_field(bool no_mode, int mode, bool& needs_interval);

// The tape density question (field prompt mode 0 or 1) until the answer is
// 800, 1600 or 6250; no answer on a density of 0 gives 1600; any other
// value, a typed 0 included, is reset to 1600 with message 11 (routine 650)
// and asked again.
void ask_density(int mode);

// True when each of the first n characters up to the first blank is 0-9.
bool interval_ok(const char* value, int n);

// Shows the profile of the named queue as PROFILE does with that name.
void show_queue(const char* name16);

// The queue profile dialogue of QADD and QMOD: the rows where the two
// differ, and one walk over the questions.
struct QueueDialogue {
  int mode;                   // field prompt mode: 1 every field asked empty, 0 its value offered
  bool new_profile;           // a new profile's defaults: pen plotter, pens, density, no plot area
  int pens_field;             // the pens question (GERBER's apertures: field 23)
  int distance_field;         // the distance between plots
  int mode_field;             // the output mode
  int optimization_field;     // the optimization level
  int type_fixed_for;         // the vendor whose plotter type is not asked
  bool (*nt_refuses)(int m);  // the output modes an NT plot server refuses
};
extern const QueueDialogue kEntryDialogue;
extern const QueueDialogue kModifyDialogue;

// The queue name (field 1) until its first character is not blank or a
// comma, cut at its first blank or comma.
void ask_queue_name(Work& w, int mode);

// Asks the profile's fields after the queue name into w and qinfo, from
// the despooler name to the optimization level, starting from vendor code
// (0: none yet). Returns the vendor code answered; the vendor field holds
// its stored text.
int walk_queue_dialogue(const QueueDialogue& d, Work& w, int code, bool nt, bool unix_variant, int line_len);

// Tables.

// Field label table: label of field 1..28 (nullptr outside that range).
const char* field_label(int field);

// Vendor table: full stored text of vendor code 1..6 (16 characters,
// blank-padded; code 1 is 16 blanks); nullptr outside 1..6.
const char* vendor_text(int code);

// Vendor code from a text: its first two characters against the table (CA,
// HE, GE, PL, PO; two blanks give 1), then CC, HP and PS. Returns the code
// 1..6, or 0 when nothing matched.
int vendor_code(const char* text2);

}  // namespace pqc
