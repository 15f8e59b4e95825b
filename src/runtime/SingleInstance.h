// Tells a program whether another copy of it already runs under the same identifier, and lets
// a later copy wake the first one. The first copy calls poll() on its timer; a later copy calls
// signalFirst() once and exits. The state between the processes is a named mutex, whose name
// stays taken while the first copy lives, and a named auto-reset event.
#pragma once

#include <memory>
#include <string>

namespace Platform {
class NamedMutex;
class NamedEvent;
}  // namespace Platform

namespace Utils {

class SingleInstance {
public:
    // Takes or opens the objects named "KXSIM_" and "KXSIE_" + key(identifier).
    explicit SingleInstance(const std::string& identifier);
    virtual ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // This process is the first holder of the name. When the mutex cannot be created at all,
    // the failure is logged and the process counts as the first, so that a broken runtime
    // folder never keeps the program from running.
    bool isFirst() const { return m_isFirst; }

    // In the first instance: calls otherInstanceSignalled once when a later instance has
    // signalled since the last poll.
    void poll();
    // In a later instance: wakes the first.
    void signalFirst();

    // The identifier without every character other than ASCII letters, digits and blanks.
    static std::string key(const std::string& identifier);
    static std::string mutexName(const std::string& identifier) { return "KXSIM_" + key(identifier); }
    static std::string eventName(const std::string& identifier) { return "KXSIE_" + key(identifier); }

protected:
    // Called in the first instance when a later one has signalled.
    virtual void otherInstanceSignalled() = 0;

private:
    std::unique_ptr<Platform::NamedMutex> m_mutex;
    std::unique_ptr<Platform::NamedEvent> m_event;
    bool m_isFirst = false;
};

}  // namespace Utils
