// A thread of a subsystem's own for work that only waits for the disk (fsyncs), so that the loop
// goes on meanwhile. Jobs run one after another in the order posted; each job's `finish` then
// runs once on the loop's thread (through a posted message), or earlier inside JobThreadAwait
// when the loop thread needs the outcome at once (a synchronous flush, a shutdown). `work` may
// touch only what the job itself owns.
#pragma once
#include <functional>
#include <memory>

struct JobThread;
struct JobTicket;

// The thread starts with its first job and is joined by JobThreadDestroy.
JobThread* JobThreadCreate();
void JobThreadDestroy(JobThread* t);  // waits for the jobs posted so far (their finishes are dropped)

std::shared_ptr<JobTicket> JobThreadPost(JobThread* t, std::function<void()> work,
                                         std::function<void()> finish);
// Loop thread: waits until the job's work is done, then runs its finish here unless it has run.
void JobThreadAwait(const std::shared_ptr<JobTicket>& ticket);
// Whether the job's finish has run.
bool JobFinished(const std::shared_ptr<JobTicket>& ticket);
