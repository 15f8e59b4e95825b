/*
 * Owns the download thread and a list of ended requests that the owner has not yet taken. Ended
 * requests are pulled from the thread on each takeFinished or collectFinished. A request is
 * deleted only after remove has handed it back to the thread.
 */
#include "firmware/URIFetcher.h"

namespace Curl {

URIFetcher::URIFetcher() : m_thread(std::make_unique<URIFetcherThread>())
{
    m_thread->setMaxTransfers(m_maxTransfers);
}

URIFetcher::~URIFetcher()
{
    // Transfers are cancelled first, while the thread still serves commands. Then the thread ends,
    // the last ended requests are collected and every untaken one is marked for deletion. Finally
    // the thread's destructor deletes every request still alive.
    m_thread->cancelAll();
    m_thread->requestStop();
    m_thread->join();
    collectFinished();
    for (URIFetchRequest* request : m_taken)
        m_thread->removeRequest(request);
    m_taken.clear();
    m_thread.reset();
}

void URIFetcher::setMaxTransfers(u32 count)
{
    // 0 becomes 1, so at least one transfer can run.
    m_maxTransfers = count == 0 ? 1 : count;
    m_thread->setMaxTransfers(m_maxTransfers);
}

void URIFetcher::setMaxBodySize(u64 bytes) { m_thread->setMaxBodySize(bytes); }

void URIFetcher::setTimeouts(u32 connectSeconds, u32 lowSpeedSeconds)
{
    m_thread->setTimeouts(connectSeconds, lowSpeedSeconds);
}

void URIFetcher::setTotalTimeout(u32 seconds) { m_thread->setTotalTimeout(seconds); }

URIFetchRequest* URIFetcher::add(const std::string& url, const std::string& userName, const std::string& password)
{
    return m_thread->addRequest(url, userName, password);
}

void URIFetcher::remove(URIFetchRequest* request)
{
    // Dropped from the untaken list first, so takeFinished cannot hand it out once it has been
    // deleted.
    m_taken.remove(request);
    m_thread->removeRequest(request);
}

void URIFetcher::cancelAll() { m_thread->cancelAll(); }

URIFetchRequest* URIFetcher::takeFinished()
{
    collectFinished();
    if (m_taken.empty())
        return nullptr;
    URIFetchRequest* request = m_taken.front();
    m_taken.pop_front();
    return request;
}

void URIFetcher::collectFinished() { m_thread->takeFinished(m_taken); }

}  // namespace Curl
