// Statuses the node answers, by meaning. Requests share the small negative
// numbers, each giving them its own sense, so several names carry one value;
// the name used at a return says which sense it has there.
#pragma once

namespace vd {

enum class Status : int {
  kOk = 0,
  kNotFound = -1,        // no such queue or job
  kInvalid = -1,         // a value outside its range, a name that is no name
  kRefused = -1,         // the request cannot be done (a malformed request, a purge that kept jobs)
  kNoQueues = -2,        // a fetch on a node without queues; a job walk of no queue
  kBusy = -2,            // the despooler is up, or the job is being plotted
  kNotUp = -2,           // the despooler is not up, or has no stopped job
  kClosed = -2,          // the queue takes no jobs
  kQueueLimit = -2,      // the node holds its most queues
  kExists = -3,          // a queue of that name exists
  kNodeFull = -3,        // every job id is in use
  kSpoolFailed = -4,     // a submission whose file or record could not be kept (a full disk)
  kVersionRefused = -4,  // a login from a client version not admitted
  // The store could not take a change (a full disk): the general failure,
  // which the console reports for every request that changes the node.
  kStoreFailed = -1,
  kEndOfFile = -23,  // a read at or past the end of a job file
};

// The status word a reply carries.
constexpr int code(Status s) { return static_cast<int>(s); }

}  // namespace vd
