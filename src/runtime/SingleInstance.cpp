/*
 * Decides first or later by whether creating the named mutex found the name already taken, and
 * keeps the named event for wake-ups: a later instance sets it, and the first instance tests it
 * without blocking.
 */
#include "runtime/SingleInstance.h"

#include "platform/Errors.h"
#include "platform/NamedObjects.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

namespace Utils {

std::string SingleInstance::key(const std::string& identifier)
{
    std::string k;
    for (char c : identifier) {
        // Only ASCII letters, digits and blanks survive, so "My App/2.0" gives "My App20"; any
        // other byte, UTF-8 bytes included, is dropped, and identifiers differing only in such
        // bytes share one key.
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
        if (keep)
            k += c;
    }
    return k;
}

SingleInstance::SingleInstance(const std::string& identifier)
{
    std::string mutex = mutexName(identifier);
    std::string event = eventName(identifier);

    bool alreadyExisted = false;
    m_mutex = Platform::NamedMutex::create(mutex, alreadyExisted);
    if (m_mutex) {
        m_isFirst = !alreadyExisted;
    } else {
        LOG_ERROR << "Could not create the single-instance mutex " << mutex << ": "
                  << osErrorDescription(Platform::lastError()) << "; running as the first instance";
        m_isFirst = true;
    }

    // Both kinds of instance make or open the event; without it, poll and signalFirst do nothing.
    m_event = Platform::NamedEvent::create(event);
    if (!m_event)
        LOG_WARNING << "Could not create the single-instance event " << event << ": "
                    << osErrorDescription(Platform::lastError());
    LOG_DEBUG << "Single instance " << mutex << (m_isFirst ? ": first instance" : ": another instance runs");
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::poll()
{
    // wait(0) only tests, and an auto-reset event is cleared by a successful wait, so several
    // signals between two polls give one call.
    if (m_isFirst && m_event && m_event->wait(0))
        otherInstanceSignalled();
}

void SingleInstance::signalFirst()
{
    // The first instance never signals itself.
    if (m_isFirst || !m_event)
        return;
    if (!m_event->set())
        LOG_WARNING << "Could not signal the first instance: " << osErrorDescription(Platform::lastError());
}

}  // namespace Utils
