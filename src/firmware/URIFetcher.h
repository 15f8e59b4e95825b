// Downloads files over HTTP and FTP into memory on one background thread: the owner adds
// requests, polls them, takes the finished ones, reads their reply and data, and removes them.
// Used from the owner's thread only.
#pragma once

#include "firmware/URIFetcherThread.h"

#include <list>
#include <memory>
#include <string>

namespace Curl {

class URIFetcher {
public:
    static constexpr u32 kDefaultMaxTransfers = 10;

    // Starts the download thread.
    URIFetcher();
    // Cancels what runs or waits, stops the thread and deletes every request.
    ~URIFetcher();
    URIFetcher(const URIFetcher&) = delete;
    URIFetcher& operator=(const URIFetcher&) = delete;

    // Transfers at once; 0 counts as 1.
    void setMaxTransfers(u32 count);
    u32 maxTransfers() const { return m_maxTransfers; }
    // Limits for the transfers started from now on (see URIFetcherThread).
    void setMaxBodySize(u64 bytes);
    void setTimeouts(u32 connectSeconds, u32 lowSpeedSeconds);
    void setTotalTimeout(u32 seconds);

    // A new request, queued. The user name and password are sent only when the name is not empty.
    URIFetchRequest* add(const std::string& url, const std::string& userName = std::string(),
                         const std::string& password = std::string());
    // Gives the request up; it must not be touched afterwards.
    void remove(URIFetchRequest* request);
    void cancelAll();
    // The oldest ended request not yet handed out, or null.
    URIFetchRequest* takeFinished();
    // Collects the ended requests without handing one out.
    void collectFinished();

private:
    u32 m_maxTransfers = kDefaultMaxTransfers;
    std::unique_ptr<URIFetcherThread> m_thread;
    std::list<URIFetchRequest*> m_taken;
};

}  // namespace Curl
