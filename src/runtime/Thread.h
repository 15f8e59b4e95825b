// A worker thread: a subclass overrides run(); the owner starts it, polls isRunning(), may ask
// it to stop, and joins it. Nothing ever kills or suspends a thread: stopping is cooperative.
#pragma once

#include "runtime/Types.h"

#include <atomic>
#include <memory>
#include <string>

namespace Threads {

class Thread;

// A stop request: set by a thread's owner (or its destructor), read by the worker and by any
// code the worker hands it to. A thread clears its own token when it starts again.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel() { m_cancelled.store(true); }
    bool cancelled() const { return m_cancelled.load(); }
    void clear() { m_cancelled.store(false); }

private:
    std::atomic<bool> m_cancelled{false};
};

// The operating-system side of a Thread.
class ThreadImpl;

class Thread {
public:
    Thread();
    // A thread that still runs is asked to stop and joined (logged: the owner should have
    // stopped it first).
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False while a started run has not finished, or when the thread cannot be created.
    virtual bool start();

    bool isRunning();
    void join();

    void requestStop();
    bool stopRequested() const;
    // The token requestStop sets; it lives as long as the thread object.
    const CancelToken& cancelToken() const;

    // 0 idle .. 2 normal .. 4 highest; other levels are ignored.
    void setPriority(u32 level);

    // Linux has no safe way to suspend a thread: both answer false (after reaping a finished run).
    bool suspend();
    bool resume();

    // Asks a running thread to stop and waits for it; the exit code is then -1.
    // False (after reaping) when the thread was not running.
    bool terminate();

    void setName(const std::string& name);
    const std::string& name() const;

    // The value run() returned; -1 after terminate.
    i32 exitCode() const;

protected:
    virtual int run() = 0;

private:
    friend class ThreadImpl;
    std::unique_ptr<ThreadImpl> m_impl;
};

}  // namespace Threads
