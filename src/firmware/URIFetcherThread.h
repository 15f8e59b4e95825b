// The download thread of the URI fetcher: runs every transfer through libcurl's multi interface
// with a priority queue and a cap on parallel transfers. Commands reach it through a one-slot
// mailbox and are carried out on the thread itself before the poster goes on.
//
// Transfers are limited to http, https, ftp and ftps (also when redirected), keep TLS
// verification on, fail when the body outgrows a cap (while it streams), and end as failed when
// connecting or receiving stalls or when a transfer as a whole takes longer than its limit (a
// server that trickles a byte a second would otherwise hold a transfer for days).
//
// Locks: mailboxLock, settingsLock, finishedLock, deleteLock and one per request. The download
// thread takes finishedLock before a request's lock (CancelAll, finishing a transfer) and, for
// Cancel, the request's lock before finishedLock; the owner's thread never holds two at once.
#pragma once

#include "firmware/URIFetchRequest.h"
#include "runtime/Mutex.h"
#include "runtime/Thread.h"

#include <list>
#include <map>
#include <set>
#include <string>

namespace Curl {

class URIFetcherThread : public Threads::Thread {
public:
    static constexpr u64 kDefaultMaxBodySize = 64ull << 20;
    static constexpr u32 kDefaultConnectTimeout = 30;    // seconds
    static constexpr u32 kDefaultLowSpeedTimeout = 60;   // seconds below 1 byte per second
    // Seconds a whole transfer may take: a body at the default cap at 40 KB/s.
    static constexpr u32 kDefaultTotalTimeout = 1800;

    // Initialises libcurl once per process and starts the thread.
    URIFetcherThread();
    // Stops and joins the thread, ends what still runs and deletes every request it made.
    ~URIFetcherThread() override;

    // A new request (priority 100), already queued when this returns.
    URIFetchRequest* addRequest(const std::string& url, const std::string& userName, const std::string& password);
    // Carries the command out on the download thread and returns once it is done.
    void postCommand(URIFetchCommandType type, URIFetchRequest* request, u32 argument);
    void cancelAll();
    void cancelRequest(URIFetchRequest* request);
    void setRequestPriority(URIFetchRequest* request, u32 priority);
    // Appends the ended requests, in order, to the list; then deletes the ones given up.
    void takeFinished(std::list<URIFetchRequest*>& taken);
    // Cancels a queued or running request and gives it up: it is deleted at the next
    // takeFinished (or with the thread) and must not be touched afterwards.
    void removeRequest(URIFetchRequest* request);

    void setMaxTransfers(u32 count);
    // Bytes a body may hold (announced or received); a larger one fails its transfer.
    void setMaxBodySize(u64 bytes);
    // Seconds allowed to connect, and seconds a transfer may stay below 1 byte per second.
    void setTimeouts(u32 connectSeconds, u32 lowSpeedSeconds);
    // Seconds a whole transfer may take; 0 sets no limit.
    void setTotalTimeout(u32 seconds);

protected:
    int run() override;

private:
    struct Settings {
        u32 maxTransfers = 10;
        u64 maxBodySize = kDefaultMaxBodySize;
        u32 connectTimeout = kDefaultConnectTimeout;
        u32 lowSpeedTimeout = kDefaultLowSpeedTimeout;
        u32 totalTimeout = kDefaultTotalTimeout;
    };

    static size_t writeData(char* buffer, size_t size, size_t count, void* request);

    Settings settings();
    void execute(URIFetchCommand& command);
    void startNext(const Settings& settings);
    void performTransfers();
    void finishTransfer(URIFetchRequest* request, int code);
    void endTransfer(URIFetchRequest* request);
    // Ends every running transfer as cancelled, in map order, into finished (finishedLock held).
    void cancelRunning();
    void removeFromQueue(URIFetchRequest* request);
    // Reads the transfer's counters into the request (its lock held).
    void updateCounters(URIFetchRequest* request, void* easy);

    URIFetchCommand* m_mailbox = nullptr;
    Threads::Mutex m_settingsLock;
    Threads::Mutex m_finishedLock;
    Threads::Mutex m_deleteLock;
    Threads::Mutex m_mailboxLock;
    std::list<URIFetchRequest*> m_finished;
    std::multimap<u32, URIFetchRequest*> m_queue;
    std::map<URIFetchRequest*, void*> m_running;
    std::set<URIFetchRequest*> m_toDelete;
    // Every request made and not yet deleted, so that none outlives the thread.
    std::set<URIFetchRequest*> m_alive;
    void* m_multi = nullptr;
    Settings m_settings;
};

}  // namespace Curl
