// Named synchronisation objects that several processes of the suite open by the same name:
// a named mutex whose name counts as taken while some process holds it open, and a named
// auto-reset event that one process signals and another waits for.
//
// Both live as files in the runtime folder (Platform::runtimeFolder(), below VELDRIN_ROOT when
// that is set): "mutex." or "event." + the name, with every byte other than an ASCII letter,
// digit, '-' or '_' written as %XX.
// - A mutex is a regular file. Every holder keeps a shared flock on it; the name is taken when
//   some other open description holds a lock, so a file left behind by a process that ended
//   counts for nothing. Creations are serialised by an exclusive flock on a guard file.
// - An event is a FIFO that every holder keeps open for reading and writing. Setting it writes
//   one byte, waiting reads every byte queued; so signals that arrive before a wait give one
//   wake-up, as an auto-reset event does. Like a kernel event, its state ends when the last
//   holder closes it.
#pragma once

#include "base/Types.h"

#include <memory>
#include <string>

namespace Platform {

// The file of a named object of that kind ("mutex", "event") in the runtime folder.
std::string namedObjectPath(const std::string& kind, const std::string& name);

class NamedMutex {
public:
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates the mutex or opens the existing one. alreadyExisted tells whether another
    // holder had it open (ERROR_ALREADY_EXISTS is then also the last OS error). Null with the
    // last OS error set when it cannot be created.
    static std::unique_ptr<NamedMutex> create(const std::string& name, bool& alreadyExisted);

    const std::string& name() const { return m_name; }

private:
    NamedMutex(std::string name, int fd) : m_name(std::move(name)), m_fd(fd) {}

    std::string m_name;
    int m_fd;
};

class NamedEvent {
public:
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Creates the auto-reset event, not signalled, or opens the existing one. Null with the
    // last OS error set when it cannot be created.
    static std::unique_ptr<NamedEvent> create(const std::string& name);

    // Signals the event; signalling one that is signalled already changes nothing.
    bool set();
    // Waits at most milliseconds (0: only looks) for the event; true when it was signalled,
    // which resets it.
    bool wait(u32 milliseconds);

    const std::string& name() const { return m_name; }

private:
    NamedEvent(std::string name, int fd) : m_name(std::move(name)), m_fd(fd) {}

    std::string m_name;
    int m_fd;
};

}  // namespace Platform
