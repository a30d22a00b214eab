// The JSON documents of batch mode (--json): what BRIEF, FULL, PROFILE,
// USER, ADD, DELETE, MOVE and COPY found or did, gathered while they run and
// written as one document per command in the shapes of the daemon's JSON
// API (docs/COMMANDS.md, docs/qadmin-json.schema.json).
#pragma once

// One command's document. Outside JSON batch mode it does nothing. In it,
// the command's text output is held back while it runs; finish writes the
// document when the command made one (a command that failed without a
// result writes none), else the text held back.
class QadJsonCommand {
 public:
  QadJsonCommand();
  ~QadJsonCommand();
  QadJsonCommand(const QadJsonCommand&) = delete;
  QadJsonCommand& operator=(const QadJsonCommand&) = delete;
  void finish(bool succeeded);

 private:
  bool active_ = false;
  bool finished_ = false;
};

// The hooks the commands call; none has an effect outside JSON batch mode.

// BRIEF and FULL: the queue in qinfo and qustat is listed next (position:
// 1-based in the walk of all queues, 0 for a queue named in the command).
void qad_json_queue(int position);
// Its job count as the first-job reply gave it.
void qad_json_queue_count(int count);
// The job in jbinfo, listed at 1-based position.
void qad_json_job(int position);
// The listing ended: a queue named in the command gets its position from a
// walk of the queues (overwrites qinfo and qustat; stays null when the walk
// fails).
void qad_json_listing_done();

// PROFILE: the profile in qinfo (before the display cuts its fields).
void qad_json_profile();

// USER: the users list was asked for; then one client as it was delivered.
void qad_json_users();
void qad_json_user(const char* node, int kind, const char* activity);

// DELETE, MOVE and COPY begin ("deleted", "moved", "copied"); target16 is
// the target queue of MOVE and COPY (16 characters), nullptr for DELETE.
void qad_json_jobs_action(const char* action, const char* target16);
// A job of the queue in qinfo that the action deleted or moved (jbinfo).
void qad_json_job_done();
// A new job: ADD's (queue in qinfo, attributes in jbinfo) or the copy
// COPY made of the job in jbinfo.
void qad_json_job_added(int new_id);
