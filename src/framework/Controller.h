// The application controller's registry of event handlers and its broadcasts.
//
// Handlers are created and destroyed while events are delivered (a page that closes on a
// command, a dialog opened from a timer tick), so registrations and removals made during a
// broadcast are held back and applied when the outermost broadcast ends; the set being walked
// never changes under the walk. The registry belongs to the main thread and takes no lock.
#pragma once

#include "framework/ControllerEventHandler.h"
#include "runtime/Types.h"

#include <set>
#include <string>

namespace Application {

class Controller {
public:
    // The process-wide controller: set when construction starts, cleared when destruction starts.
    static Controller* instance;

    Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    virtual ~Controller();

    void addEventHandler(ControllerEventHandler* handler);
    void removeEventHandler(ControllerEventHandler* handler);

    virtual void notifyOEMChanged();
    virtual void notifyTranslationChanged();
    virtual void notifySettingsChanged();
    virtual void broadcastNotification(const std::string& text);
    virtual void broadcastCommand(const std::string& command);
    virtual void onSecondaryInstance();

    // One broadcast: calls the operation on every registered handler not removed meanwhile.
    void dispatch(void (ControllerEventHandler::*operation)());
    // The text is copied once; every handler gets the same copy.
    void dispatch(void (ControllerEventHandler::*operation)(const std::string&), const std::string& text);

    // A broadcast of a derived controller to handlers of a derived kind (the timer of the user
    // interface): every registered handler must be of that kind.
    template <typename Handler, typename Call>
    void dispatchTo(Call call)
    {
        ++m_depth;
        for (ControllerEventHandler* handler : m_handlers)
            if (!m_pendingRemovals.count(handler))
                call(static_cast<Handler*>(handler));
        endDispatch();
    }

    // Closing step of every broadcast: at the outermost one, applies the held-back changes.
    void endDispatch();

    i32 dispatchDepth() const { return m_depth; }
    bool isRegistered(const ControllerEventHandler* handler) const;

private:
    i32 m_depth = 0;
    std::set<ControllerEventHandler*> m_handlers;
    std::set<ControllerEventHandler*> m_pendingAdditions;
    std::set<ControllerEventHandler*> m_pendingRemovals;
};

}  // namespace Application
