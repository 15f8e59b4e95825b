// The job model of the long operations (erase, TRIM, file copy, boot media).
//
// A job's worker (Job) is a thread that publishes one status, its progress and its result,
// under one lock, and honours its cancel token (the thread's stop request). Its owner either
// reads that status directly (the file copier's performer, the medium page) or holds the worker
// through a JobOwner, which refreshes a copy of the status at most once per poll interval and
// deletes the worker once a refresh found it ended (the erase and TRIM controllers). Code that
// runs inside a job without knowing it (the medium builders) reports to a ProgressSink, whose
// answer carries the job's stop request back.
#pragma once

#include "runtime/ErrorInfo.h"
#include "runtime/ProgressSink.h"
#include "runtime/Result.h"
#include "runtime/Thread.h"
#include "runtime/Types.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace Threads {

// A sink that passes each report on to a function until its token is cancelled, and from then
// on refuses every report without passing it on.
class CancellableSink : public ProgressSink {
public:
    using Report = std::function<void(u64 done, u64 total)>;

    // The token must outlive the sink.
    CancellableSink(const CancelToken& token, Report report);

    bool reportProgress(u64 done, u64 total) override;

private:
    const CancelToken& m_token;
    Report m_report;
};

// What a job publishes: its progress, its result and the cause of a failure, always read and
// written together.
template <class Progress>
struct JobStatus {
    Progress progress{};
    Result result = resOK;
    // Why the run failed, as the failing step knew it; a record without failure otherwise.
    Utils::ErrorInfo cause;
};

// The worker side of a job. A subclass runs its work in run() and publishes through update,
// setProgress and setResult; the owner reads status, progress and result at any time.
//
// The destructor asks a running worker to stop and joins it. A subclass whose run uses members
// of its own calls cancelAndJoin in its own destructor, before those members go.
template <class Progress>
class Job : public Thread {
public:
    using Status = JobStatus<Progress>;

    ~Job() override { cancelAndJoin(); }

    // Progress and result as one consistent copy.
    Status status() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_status;
    }
    Progress progress() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_status.progress;
    }
    Result result() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_status.result;
    }
    Utils::ErrorInfo cause() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_status.cause;
    }

    // Asks the worker to stop and waits until its thread has ended (at once when none runs).
    void cancelAndJoin()
    {
        requestStop();
        join();
    }

protected:
    // Runs edit(Status&) under the lock and answers what it answers.
    template <class Edit>
    auto update(Edit&& edit)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::forward<Edit>(edit)(m_status);
    }
    void setProgress(const Progress& progress)
    {
        update([&](Status& s) { s.progress = progress; });
    }
    // A cause that explains another result goes.
    void setResult(Result result)
    {
        update([&](Status& s) {
            s.result = result;
            if (s.cause.result != result)
                s.cause = {};
        });
    }
    // A failure: the cause's result becomes the job's, the cause goes with it.
    void setFailure(const Utils::ErrorInfo& cause)
    {
        update([&](Status& s) {
            s.result = cause.result;
            s.cause = cause;
        });
    }
    void resetStatus(const Status& status = Status{})
    {
        update([&](Status& s) { s = status; });
    }

private:
    mutable std::mutex m_lock;
    Status m_status;
};

// Lets a refresh through at most once per interval, counted in whole milliseconds of a clock
// that gives microseconds; after construction or reset the next refresh always goes through.
class PollThrottle {
public:
    // Microseconds since 1970 UTC; replaceable so that a test can drive the throttle.
    using Clock = std::function<u64()>;

    explicit PollThrottle(u64 intervalMs);

    // True, and the time taken as the last refresh, when the refresh may go through.
    bool due();
    void reset() { m_lastPoll = 0; }
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    u64 m_intervalMs;
    u64 m_lastPoll = 0;  // 0: the next refresh goes through
    Clock m_clock;
};

// The owner side of a job, used on the owner's thread only: holds the worker from its start
// until a refresh finds it ended, and the copy of its status that the last refresh took (which
// the owner may amend, e.g. to mark a cancelled run).
template <class Worker>
class JobOwner {
public:
    using Status = typename Worker::Status;

    explicit JobOwner(u64 pollIntervalMs) : m_throttle(pollIntervalMs) {}
    // A worker still held is asked to stop and joined.
    ~JobOwner() { stop(); }
    JobOwner(const JobOwner&) = delete;
    JobOwner& operator=(const JobOwner&) = delete;

    bool active() const { return m_worker != nullptr; }
    Worker* worker() const { return m_worker.get(); }

    // Takes the worker and starts its thread; the next poll refreshes whatever the clock says.
    // False, with the worker deleted, when there is none or its thread cannot be started. The
    // copy is left as it is: the owner resets what it wants reset before.
    bool start(std::unique_ptr<Worker> worker)
    {
        m_throttle.reset();
        if (!worker || !worker->start())
            return false;
        m_worker = std::move(worker);
        return true;
    }

    // Refreshes the copy when a worker is held and the throttle lets the refresh through.
    // Whether the thread has ended is asked before the status is copied, so that the copy of an
    // ended worker is its final one; an ended worker is then joined and deleted. True when a
    // refresh was made.
    bool poll()
    {
        if (!m_worker || !m_throttle.due())
            return false;
        const bool ended = !m_worker->isRunning();
        m_status = m_worker->status();
        if (ended) {
            m_worker->join();
            m_worker.reset();
        }
        return true;
    }

    // Asks the worker to stop, waits for it without time limit and refreshes at once (which
    // deletes it). False without a worker.
    bool cancel()
    {
        if (!m_worker)
            return false;
        m_worker->cancelAndJoin();
        m_throttle.reset();
        poll();
        return true;
    }

    // Asks the worker to stop, waits for it and deletes it; the copy stays as it was.
    void stop()
    {
        if (!m_worker)
            return;
        m_worker->cancelAndJoin();
        m_worker.reset();
    }

    Status& status() { return m_status; }
    const Status& status() const { return m_status; }
    void setClock(PollThrottle::Clock clock) { m_throttle.setClock(std::move(clock)); }

private:
    PollThrottle m_throttle;
    std::unique_ptr<Worker> m_worker;
    Status m_status;
};

}  // namespace Threads
