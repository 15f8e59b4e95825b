// What every window of the user interface hears from the manager besides the controller's
// broadcasts: the drive list, the active page and the active drive changed, or an operation
// started or ended. Since the manager sends these four to every registered handler, only
// handlers of this kind register in this program.
#pragma once

#include "framework/ControllerEventHandler.h"

namespace TrovikApp {

class TrovikManagerEventHandler : public Application::GUIControllerEventHandler {
public:
    virtual void onDeviceListChanged() = 0;
    virtual void onActivePanelChanged() = 0;
    virtual void onActiveDeviceChanged() = 0;
    virtual void onStateChanged() = 0;
};

}  // namespace TrovikApp
