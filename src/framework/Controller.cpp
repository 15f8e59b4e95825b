#include "framework/Controller.h"

#include "runtime/Log.h"

namespace Application {

Controller* Controller::instance = nullptr;

Controller::Controller() { instance = this; }

Controller::~Controller()
{
    if (instance == this)
        instance = nullptr;
}

void Controller::addEventHandler(ControllerEventHandler* handler)
{
    if (m_depth == 0) {
        m_handlers.insert(handler);
        return;
    }
    m_pendingRemovals.erase(handler);
    if (!m_handlers.count(handler))
        m_pendingAdditions.insert(handler);
}

void Controller::removeEventHandler(ControllerEventHandler* handler)
{
    if (m_depth == 0) {
        m_handlers.erase(handler);
        return;
    }
    m_pendingAdditions.erase(handler);
    if (m_handlers.count(handler))
        m_pendingRemovals.insert(handler);
}

bool Controller::isRegistered(const ControllerEventHandler* handler) const
{
    return m_handlers.count(const_cast<ControllerEventHandler*>(handler)) > 0;
}

void Controller::dispatch(void (ControllerEventHandler::*operation)())
{
    dispatchTo<ControllerEventHandler>([operation](ControllerEventHandler* h) { (h->*operation)(); });
}

void Controller::dispatch(void (ControllerEventHandler::*operation)(const std::string&), const std::string& text)
{
    const std::string copy = text;
    dispatchTo<ControllerEventHandler>([operation, &copy](ControllerEventHandler* h) { (h->*operation)(copy); });
}

void Controller::endDispatch()
{
    --m_depth;
    if (m_depth > 0)
        return;
    m_handlers.insert(m_pendingAdditions.begin(), m_pendingAdditions.end());
    m_pendingAdditions.clear();
    for (ControllerEventHandler* handler : m_pendingRemovals)
        m_handlers.erase(handler);
    m_pendingRemovals.clear();
}

void Controller::notifyOEMChanged() { dispatch(&ControllerEventHandler::onOEMChanged); }
void Controller::notifyTranslationChanged() { dispatch(&ControllerEventHandler::onTranslationChanged); }
void Controller::notifySettingsChanged() { dispatch(&ControllerEventHandler::onSettingsChanged); }
void Controller::broadcastNotification(const std::string& text) { dispatch(&ControllerEventHandler::onNotification, text); }
void Controller::broadcastCommand(const std::string& command) { dispatch(&ControllerEventHandler::onCommand, command); }

void Controller::onSecondaryInstance()
{
    LOG_DEBUG << "Signal from secondary instance";
    dispatch(&ControllerEventHandler::onSecondaryInstance);
}

}  // namespace Application
