// One download of the URI fetcher: its address and credentials, its state, and what it has
// received so far. Created and owned by the download thread (URIFetcherThread); the owner's
// thread reads it through the getters, each of which takes the request's own lock.
#pragma once

#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/Mutex.h"
#include "runtime/Types.h"

#include <memory>
#include <string>

namespace Curl {

enum URIFetchState : i32 {
    New = 0,        // created, not yet queued
    Queued = 1,
    Running = 2,
    Done = 3,       // the transfer ended, successfully or not
    Cancelled = 4,
};

enum URIFetchCommandType : i32 {
    Add = 0,
    Cancel = 1,
    SetPriority = 2,
    CancelAll = 3,
};

class URIFetchRequest;
class URIFetcherThread;

// A command posted to the download thread through its one-slot mailbox.
struct URIFetchCommand {
    URIFetchCommandType type = Add;
    URIFetchRequest* request = nullptr;
    u32 argument = 0;  // the new priority of SetPriority
    bool done = false;
};

class URIFetchRequest {
public:
    static constexpr u32 kDefaultPriority = 100;

    URIFetchRequest(URIFetcherThread* thread, const std::string& url, const std::string& userName,
                    const std::string& password);
    virtual ~URIFetchRequest();
    URIFetchRequest(const URIFetchRequest&) = delete;
    URIFetchRequest& operator=(const URIFetchRequest&) = delete;

    URIFetchState state();
    // The reply code of the finished transfer (HTTP status or last FTP reply), 0 before.
    i32 responseCode();
    // libcurl's result of the finished transfer (a CURLcode), 0 before.
    i32 curlResult();
    // Why the transfer failed, as the last part of a text ID ("TimedOut", "TooLarge",
    // "Incomplete", "NoConnection", "Cancelled", "Failed"); empty when the transfer itself went through (the
    // server's reply code may still refuse it).
    std::string failureReason();
    u32 priority();
    u64 bytesReceived();
    // The announced body size once known, else 0.
    u64 contentLength();
    // Owned by a thread and Running.
    bool isRunning();
    // Has a thread.
    bool isOwned();
    // The body received so far; null while the transfer runs. The stream stays the request's.
    Utils::MemoryRandomAccessStream* data();
    // Lower values start first; changes only a request that is still queued.
    void setPriority(u32 priority);
    void cancel();

    i32 id() const { return m_id; }
    const std::string& url() const { return m_url; }

private:
    friend class URIFetcherThread;

    Threads::Mutex m_lock;
    std::string m_url;
    std::unique_ptr<Utils::MemoryRandomAccessStream> m_data;
    URIFetchState m_state = New;
    u32 m_priority = kDefaultPriority;
    URIFetcherThread* m_thread;
    i32 m_responseCode = 0;
    i32 m_curlResult = 0;
    i32 m_id;
    std::string m_userName;
    std::string m_password;
    u64 m_bytesReceived = 0;
    u64 m_contentLength = 0;
    // Set by the write callback when the body outgrew the cap (its memory is then freed).
    bool m_overCap = false;
    // The cap in force when the transfer started.
    u64 m_bodyCap = 0;
};

}  // namespace Curl
