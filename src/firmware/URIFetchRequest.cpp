/*
 * Holds the state of one download for the fetcher thread. The thread writes the fields through its
 * friend access while holding m_lock, and each getter here reads under that same lock, so a value
 * is never seen half written. setPriority and cancel only forward to the owning thread, which
 * changes the request while serving the command.
 */
#include "firmware/URIFetchRequest.h"

#include "firmware/URIFetcherThread.h"

#include <curl/curl.h>

namespace Curl {

namespace {

// Request ids count from 1 in each run of the program.
Threads::Mutex& idLock()
{
    // A function-local static, created on first use.
    static Threads::Mutex lock;
    return lock;
}

i32 nextId()
{
    // Taken under the lock so that ids stay unique when requests are created from several threads.
    static i32 counter = 0;
    Threads::MutexLocker locker(idLock());
    return ++counter;
}

}  // namespace

URIFetchRequest::URIFetchRequest(URIFetcherThread* thread, const std::string& url, const std::string& userName,
                                 const std::string& password)
    : m_url(url),
      m_data(std::make_unique<Utils::MemoryRandomAccessStream>()),
      m_thread(thread),
      m_id(nextId()),
      m_userName(userName),
      m_password(password)
{
}

URIFetchRequest::~URIFetchRequest() = default;

URIFetchState URIFetchRequest::state()
{
    Threads::MutexLocker locker(m_lock);
    return m_state;
}

i32 URIFetchRequest::responseCode()
{
    Threads::MutexLocker locker(m_lock);
    return m_responseCode;
}

std::string URIFetchRequest::failureReason()
{
    Threads::MutexLocker locker(m_lock);
    if (m_state == Cancelled)
        return "Cancelled";
    // Only these libcurl results get a reason of their own; any other non-zero code gives
    // "Failed". A Cancelled state takes precedence over whatever result the transfer left.
    switch (m_curlResult) {
    case CURLE_OK: return std::string();
    case CURLE_OPERATION_TIMEDOUT: return "TimedOut";
    case CURLE_FILESIZE_EXCEEDED: return "TooLarge";
    case CURLE_PARTIAL_FILE: return "Incomplete";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return "NoConnection";
    default: return "Failed";
    }
}

i32 URIFetchRequest::curlResult()
{
    Threads::MutexLocker locker(m_lock);
    return m_curlResult;
}

u32 URIFetchRequest::priority()
{
    Threads::MutexLocker locker(m_lock);
    return m_priority;
}

u64 URIFetchRequest::bytesReceived()
{
    Threads::MutexLocker locker(m_lock);
    return m_bytesReceived;
}

u64 URIFetchRequest::contentLength()
{
    Threads::MutexLocker locker(m_lock);
    return m_contentLength;
}

bool URIFetchRequest::isRunning()
{
    Threads::MutexLocker locker(m_lock);
    return m_thread != nullptr && m_state == Running;
}

bool URIFetchRequest::isOwned()
{
    Threads::MutexLocker locker(m_lock);
    return m_thread != nullptr;
}

Utils::MemoryRandomAccessStream* URIFetchRequest::data()
{
    Threads::MutexLocker locker(m_lock);
    // Null while running, because the write callback may still append to the stream or replace it.
    if (m_thread != nullptr && m_state == Running)
        return nullptr;
    return m_data.get();
}

void URIFetchRequest::setPriority(u32 priority)
{
    // A request without an owning thread ignores these calls.
    if (m_thread)
        m_thread->setRequestPriority(this, priority);
}

void URIFetchRequest::cancel()
{
    if (m_thread)
        m_thread->cancelRequest(this);
}

}  // namespace Curl
