// Program-wide events delivered to windows: a handler registers with the application controller
// when it is constructed and unregisters when it is destroyed, and receives every broadcast in
// between (OEM, translation and settings changes, notifications, commands, a second instance).
#pragma once

#include <string>

namespace Application {

class ControllerEventHandler {
public:
    // Registers with the process-wide controller, when one exists.
    ControllerEventHandler();
    ControllerEventHandler(const ControllerEventHandler&) = delete;
    ControllerEventHandler& operator=(const ControllerEventHandler&) = delete;
    // Unregisters; after the controller is gone it does nothing.
    virtual ~ControllerEventHandler();

    virtual void onOEMChanged() = 0;
    virtual void onTranslationChanged() = 0;
    virtual void onSettingsChanged() = 0;
    virtual void onNotification(const std::string& text) = 0;
    virtual void onCommand(const std::string& command);
    virtual void onSecondaryInstance();
};

// A handler of the user interface, which also receives the GUI controller's timer ticks.
class GUIControllerEventHandler : public ControllerEventHandler {
public:
    virtual void onTimer() = 0;
};

}  // namespace Application
