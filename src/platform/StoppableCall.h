// A blocking call run on a thread of its own, so that its caller can give up on it: a frozen
// file system holds a work file's creation or deletion in the kernel until the thaw, a FUSE
// daemon that stopped answering holds every look at its mount for good. The thread is left to
// finish on its own and undoes what the call did.
#pragma once

#include "platform/Errors.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Platform {

// How long a stop waits for a call that has not come back before the caller goes on without it.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Runs work on a thread of its own and waits for it, asking stop every 50 ms. A stop heard
// ends the wait grace later: the thread is left to finish and hands what the work answered
// to leftOver (on that thread), which undoes it; stop is not called again. False with
// ERROR_OPERATION_ABORTED when the wait ended so; else true with out and the last OS error as
// the work left them. work and leftOver may outlive the caller: they hold nothing of its.
template <class T>
bool runHearingStop(std::function<T()> work, std::function<void(T&)> leftOver, const std::function<bool()>& stop,
                    T& out, std::chrono::milliseconds grace = kStopGrace)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        bool abandoned = false;
        T result{};
        i32 error = 0;
    };
    auto shared = std::make_shared<Shared>();
    std::thread thread([shared, work = std::move(work), leftOver = std::move(leftOver)]() mutable {
        T result = work();
        const i32 error = lastError();
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (shared->abandoned) {
            lock.unlock();
            leftOver(result);
            return;
        }
        shared->result = std::move(result);
        shared->error = error;
        shared->done = true;
        shared->changed.notify_all();
    });
    std::optional<std::chrono::steady_clock::time_point> heard;
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->done) {
        shared->changed.wait_for(lock, std::chrono::milliseconds(50));
        if (shared->done)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (!heard && stop && stop())
            heard = now;
        if (heard && now - *heard >= grace) {
            shared->abandoned = true;
            lock.unlock();
            thread.detach();
            setLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
    }
    out = std::move(shared->result);
    const i32 error = shared->error;
    lock.unlock();
    thread.join();
    setLastError(error);
    return true;
}

}  // namespace Platform
