/*
 * Runs libcurl's multi interface on a thread of its own. Other threads post commands through a
 * one-slot mailbox and wait until the loop in run has executed them. That loop also starts queued
 * requests up to the transfer limit and drives the running ones. Ended requests collect in
 * m_finished for takeFinished, and each request created stays in m_alive until takeFinished or the
 * destructor deletes it. Separate locks guard the mailbox, the settings, the finished list and the
 * alive and to-delete sets, and each request's own lock guards its fields.
 */
#include "firmware/URIFetcherThread.h"

#include "runtime/Log.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <new>
#include <thread>

namespace Curl {

namespace {

// The only schemes a firmware offer may name.
constexpr char kAllowedProtocols[] = "http,https,ftp,ftps";

void sleepMilliseconds(u32 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// libcurl's global set-up is not thread-safe: it runs once, before the first download thread.
void initialiseLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A failed global set-up is only logged; the thread still starts.
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            LOG_ERROR << "curl_global_init returned " << static_cast<i32>(rc);
    });
}

}  // namespace

URIFetcherThread::URIFetcherThread()
{
    // Called before start, so the library is set up before run creates any handle.
    initialiseLibraryOnce();
    setName("URIFetcher");
    // If the thread fails to start, postCommand stops waiting as soon as it sees that the thread
    // is not running.
    if (!start())
        LOG_ERROR << "Could not start the download thread";
}

URIFetcherThread::~URIFetcherThread()
{
    // Stops and joins before deleting, so run no longer touches any request. m_toDelete is only
    // cleared, because its requests are deleted through m_alive.
    requestStop();
    join();
    // run() has ended every transfer; what remains are requests in the thread's structures or
    // with the owner.
    Threads::MutexLocker locker(m_deleteLock);
    for (URIFetchRequest* request : m_alive)
        delete request;
    m_alive.clear();
    m_toDelete.clear();
}

URIFetchRequest* URIFetcherThread::addRequest(const std::string& url, const std::string& userName,
                                              const std::string& password)
{
    // The request is registered as alive before the Add command is posted, so the destructor
    // deletes it even if the command is never served.
    auto* request = new URIFetchRequest(this, url, userName, password);
    {
        Threads::MutexLocker locker(m_deleteLock);
        m_alive.insert(request);
    }
    postCommand(Add, request, 0);
    return request;
}

void URIFetcherThread::postCommand(URIFetchCommandType type, URIFetchRequest* request, u32 argument)
{
    URIFetchCommand command;
    command.type = type;
    command.request = request;
    command.argument = argument;
    // Commands from several posters go through the one slot in turn.
    m_mailboxLock.lock();
    // While another poster's command sits in the slot, the lock is released and taken again every
    // millisecond so that run can serve that command.
    while (m_mailbox) {
        m_mailboxLock.unlock();
        sleepMilliseconds(1);
        m_mailboxLock.lock();
    }
    // The slot points at this stack object, and run sets done under the same lock, so the object
    // must outlive the wait below.
    m_mailbox = &command;
    m_mailboxLock.unlock();
    for (;;) {
        m_mailboxLock.lock();
        const bool done = command.done;
        m_mailboxLock.unlock();
        // A thread that has ended carries nothing out; waiting for it would never end.
        if (done || !isRunning())
            break;
        sleepMilliseconds(1);
    }
    // If the thread ended without taking the command, the slot still points here. Clearing it
    // keeps run from being handed a pointer to this ended stack frame.
    Threads::MutexLocker locker(m_mailboxLock);
    if (m_mailbox == &command)
        m_mailbox = nullptr;
}

void URIFetcherThread::cancelAll() { postCommand(CancelAll, nullptr, 0); }

void URIFetcherThread::cancelRequest(URIFetchRequest* request) { postCommand(Cancel, request, 0); }

void URIFetcherThread::setRequestPriority(URIFetchRequest* request, u32 priority)
{
    postCommand(SetPriority, request, priority);
}

void URIFetcherThread::takeFinished(std::list<URIFetchRequest*>& taken)
{
    {
        // Requests marked for deletion are dropped here instead of being handed out. An example is
        // a request removed while running, which its Cancel put on the finished list.
        Threads::MutexLocker locker(m_finishedLock);
        Threads::MutexLocker deleteLocker(m_deleteLock);
        for (URIFetchRequest* request : m_finished)
            if (!m_toDelete.count(request))
                taken.push_back(request);
        m_finished.clear();
    }
    Threads::MutexLocker locker(m_deleteLock);
    // Deleted only after the finished list has been emptied, so that list keeps no pointer to a
    // deleted request.
    for (URIFetchRequest* request : m_toDelete) {
        m_alive.erase(request);
        delete request;
    }
    m_toDelete.clear();
}

void URIFetcherThread::removeRequest(URIFetchRequest* request)
{
    if (!request)
        return;
    // For a queued or running request, the Cancel is posted and waited for first, so it has left
    // the queue and the running transfers before it is marked. A request in any other state only
    // needs the mark.
    const URIFetchState state = request->state();
    if (state == Queued || state == Running)
        postCommand(Cancel, request, 0);
    Threads::MutexLocker locker(m_deleteLock);
    m_toDelete.insert(request);
}

void URIFetcherThread::setMaxTransfers(u32 count)
{
    Threads::MutexLocker locker(m_settingsLock);
    // 0 becomes 1 here too, so run can always start a transfer.
    m_settings.maxTransfers = count == 0 ? 1 : count;
}

void URIFetcherThread::setMaxBodySize(u64 bytes)
{
    Threads::MutexLocker locker(m_settingsLock);
    m_settings.maxBodySize = bytes;
}

void URIFetcherThread::setTimeouts(u32 connectSeconds, u32 lowSpeedSeconds)
{
    Threads::MutexLocker locker(m_settingsLock);
    m_settings.connectTimeout = connectSeconds;
    m_settings.lowSpeedTimeout = lowSpeedSeconds;
}

void URIFetcherThread::setTotalTimeout(u32 seconds)
{
    Threads::MutexLocker locker(m_settingsLock);
    m_settings.totalTimeout = seconds;
}

URIFetcherThread::Settings URIFetcherThread::settings()
{
    Threads::MutexLocker locker(m_settingsLock);
    // Returns a copy, so each pass of run uses one consistent set of limits.
    return m_settings;
}

int URIFetcherThread::run()
{
    // The multi handle exists only while run does.
    m_multi = curl_multi_init();
    if (!m_multi) {
        LOG_ERROR << "curl_multi_init failed";
        return 0;
    }
    // Each pass serves at most one command, starts at most one transfer and drives the running
    // ones once. It sleeps 10 ms only when no command came, so posters waiting on the mailbox are
    // answered quickly.
    while (!stopRequested()) {
        bool served = false;
        {
            Threads::MutexLocker locker(m_mailboxLock);
            if (m_mailbox) {
                execute(*m_mailbox);
                // done is set under the mailbox lock that postCommand polls with.
                m_mailbox->done = true;
                m_mailbox = nullptr;
                served = true;
            }
        }
        const Settings current = settings();
        if (m_running.size() < current.maxTransfers && !m_queue.empty())
            startNext(current);
        if (!m_running.empty())
            performTransfers();
        if (!served)
            sleepMilliseconds(10);
    }
    // Nothing may keep running once the thread ends: what is left ends as cancelled.
    {
        // cancelRunning adds to m_finished, so it runs under m_finishedLock.
        Threads::MutexLocker locker(m_finishedLock);
        cancelRunning();
    }
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    m_multi = nullptr;
    return 0;
}

void URIFetcherThread::startNext(const Settings& current)
{
    // Takes the queue's first entry, the one with the lowest priority key. The entry leaves the
    // queue even when no handle can be made.
    const auto first = m_queue.begin();
    URIFetchRequest* request = first->second;
    m_queue.erase(first);

    Threads::MutexLocker locker(request->m_lock);
    CURL* easy = curl_easy_init();
    // Without a handle the request ends at once as Done with CURLE_OUT_OF_MEMORY, which
    // failureReason reports as "Failed".
    if (!easy) {
        LOG_ERROR << "curl_easy_init failed for request " << request->m_id;
        request->m_state = Done;
        request->m_curlResult = CURLE_OUT_OF_MEMORY;
        Threads::MutexLocker finishedLocker(m_finishedLock);
        m_finished.push_back(request);
        return;
    }
    request->m_state = Running;
    request->m_overCap = false;
    // The cap is fixed per transfer, so a later setMaxBodySize leaves transfers already running
    // unaffected.
    request->m_bodyCap = current.maxBodySize;
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    // NOSIGNAL stops libcurl from using signals for its timeouts, which a multi-threaded program
    // needs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &URIFetcherThread::writeData);
    // The request is both the write callback's context and the handle's private pointer;
    // performTransfers uses the private pointer to map an ended handle back to its request.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, request);
    curl_easy_setopt(easy, CURLOPT_URL, request->m_url.c_str());
    // Both the first URL and any redirect are limited to these schemes.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    // libcurl refuses a transfer whose announced size exceeds the cap; bodies whose size is not
    // announced are caught in writeData.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(current.maxBodySize));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(current.connectTimeout));
    // A transfer slower than 1 byte per second for lowSpeedTimeout seconds is aborted.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(current.lowSpeedTimeout));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(current.totalTimeout));
    // Credentials are set only when the user name is not empty.
    if (!request->m_userName.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, request->m_userName.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, request->m_password.c_str());
    }
    curl_multi_add_handle(static_cast<CURLM*>(m_multi), easy);
    m_running[request] = easy;
}

size_t URIFetcherThread::writeData(char* buffer, size_t size, size_t count, void* context)
{
    auto* request = static_cast<URIFetchRequest*>(context);
    const size_t length = size * count;
    Threads::MutexLocker locker(request->m_lock);
    // Returning fewer bytes than libcurl passed makes libcurl abort the transfer with a write
    // error.
    if (!request->m_data)
        return 0;
    const u64 cap = request->m_bodyCap;
    // For example, with a cap of 1000 and 900 bytes held, a 200-byte chunk reaches 1100 and fails
    // the transfer.
    if (request->m_data->size() + length > cap) {
        // A body beyond the cap fails the transfer and gives its memory back.
        LOG_WARNING << "Download " << request->m_id << " is larger than " << cap << " bytes";
        // m_overCap lets finishTransfer report the failure as CURLE_FILESIZE_EXCEEDED, which
        // failureReason reports as "TooLarge".
        request->m_overCap = true;
        request->m_data = std::make_unique<Utils::MemoryRandomAccessStream>();
        return 0;
    }
    try {
        return request->m_data->write(buffer, static_cast<u32>(length));
    } catch (const std::bad_alloc&) {
        // Out of memory fails this transfer, not the program.
        LOG_ERROR << "Out of memory for download " << request->m_id;
        request->m_data = std::make_unique<Utils::MemoryRandomAccessStream>();
        return 0;
    }
}

void URIFetcherThread::performTransfers()
{
    CURLM* multi = static_cast<CURLM*>(m_multi);
    int stillRunning = 0;
    const CURLMcode rc = curl_multi_perform(multi, &stillRunning);
    if (rc != CURLM_OK)
        LOG_ERROR << "curl_multi_perform returned " << static_cast<i32>(rc);

    // Ended transfers are gathered first and finished after the message loop, so no handle is
    // removed while libcurl's messages are being read.
    std::list<std::pair<URIFetchRequest*, int>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        char* privateData = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
        ended.emplace_back(reinterpret_cast<URIFetchRequest*>(privateData), message->data.result);
    }
    if (!ended.empty()) {
        Threads::MutexLocker locker(m_finishedLock);
        for (const auto& [request, code] : ended)
            finishTransfer(request, code);
    }
    // Counters of the transfers still running are refreshed on every pass; ended transfers got
    // their final values in finishTransfer.
    for (const auto& [request, easy] : m_running) {
        Threads::MutexLocker locker(request->m_lock);
        updateCounters(request, easy);
    }
}

void URIFetcherThread::updateCounters(URIFetchRequest* request, void* easy)
{
    curl_off_t received = 0;
    // A negative count is not stored.
    if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received >= 0)
        request->m_bytesReceived = static_cast<u64>(received);
    // The announced length is taken once, from the first positive value; libcurl reports -1 while
    // the length is unknown.
    if (request->m_contentLength == 0) {
        curl_off_t length = 0;
        if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0)
            request->m_contentLength = static_cast<u64>(length);
    }
}

void URIFetcherThread::finishTransfer(URIFetchRequest* request, int code)
{
    Threads::MutexLocker locker(request->m_lock);
    const auto found = m_running.find(request);
    // A request no longer running, such as one ended by a Cancel, is left alone.
    if (found == m_running.end())
        return;
    CURL* easy = static_cast<CURL*>(found->second);
    request->m_curlResult = code;
    long response = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response);
    request->m_responseCode = static_cast<i32>(response);
    updateCounters(request, easy);
    // The size failure replaces libcurl's own code only when the transfer failed.
    if (code != CURLE_OK && request->m_overCap)
        request->m_curlResult = CURLE_FILESIZE_EXCEEDED;
    // Runs while performTransfers holds m_finishedLock, which guards the push below.
    endTransfer(request);
    request->m_state = Done;
    m_finished.push_back(request);
}

void URIFetcherThread::endTransfer(URIFetchRequest* request)
{
    const auto found = m_running.find(request);
    if (found == m_running.end())
        return;
    CURL* easy = static_cast<CURL*>(found->second);
    m_running.erase(found);
    // The handle leaves the multi handle before it is cleaned up.
    curl_multi_remove_handle(static_cast<CURLM*>(m_multi), easy);
    curl_easy_cleanup(easy);
}

void URIFetcherThread::cancelRunning()
{
    // endTransfer erases the first entry each time, so the loop ends once every transfer is
    // cancelled. The caller must hold m_finishedLock.
    while (!m_running.empty()) {
        URIFetchRequest* request = m_running.begin()->first;
        Threads::MutexLocker locker(request->m_lock);
        endTransfer(request);
        request->m_state = Cancelled;
        request->m_responseCode = 0;
        m_finished.push_back(request);
    }
}

void URIFetcherThread::removeFromQueue(URIFetchRequest* request)
{
    // A linear search, because the queue is keyed by priority, not by request.
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (it->second == request) {
            m_queue.erase(it);
            return;
        }
    }
}

void URIFetcherThread::execute(URIFetchCommand& command)
{
    URIFetchRequest* request = command.request;
    switch (command.type) {
    case Add: {
        Threads::MutexLocker locker(request->m_lock);
        // Add takes effect only for a request that is still New.
        if (request->m_state == New) {
            request->m_state = Queued;
            m_queue.emplace(request->m_priority, request);
        }
        break;
    }
    case Cancel: {
        Threads::MutexLocker locker(request->m_lock);
        switch (request->m_state) {
        case Queued: {
            removeFromQueue(request);
            request->m_state = Cancelled;
            Threads::MutexLocker finishedLocker(m_finishedLock);
            m_finished.push_back(request);
            break;
        }
        case Running: {
            endTransfer(request);
            request->m_state = Cancelled;
            Threads::MutexLocker finishedLocker(m_finishedLock);
            m_finished.push_back(request);
            break;
        }
        case Done:
            // Already in the finished list or with the owner.
            request->m_state = Cancelled;
            break;
        default:
            break;
        }
        break;
    }
    case SetPriority: {
        Threads::MutexLocker locker(request->m_lock);
        // The priority changes only while the request is queued; it is taken out and reinserted
        // under its new key.
        if (request->m_state == Queued) {
            removeFromQueue(request);
            request->m_priority = command.argument;
            m_queue.emplace(request->m_priority, request);
        }
        break;
    }
    case CancelAll: {
        // The finished lock is held across the whole command, because cancelRunning and the loop
        // below both add to m_finished.
        Threads::MutexLocker finishedLocker(m_finishedLock);
        cancelRunning();
        // Queued requests are marked Cancelled and handed to the finished list in queue order.
        for (const auto& [priority, queued] : m_queue) {
            Threads::MutexLocker locker(queued->m_lock);
            queued->m_state = Cancelled;
            m_finished.push_back(queued);
        }
        m_queue.clear();
        break;
    }
    }
}

}  // namespace Curl
