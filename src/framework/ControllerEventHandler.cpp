/*
 * Ties each handler's lifetime to the controller's registry, and gives the two optional events
 * empty default bodies.
 */
#include "framework/ControllerEventHandler.h"

#include "framework/Controller.h"

namespace Application {

ControllerEventHandler::ControllerEventHandler()
{
    if (Controller::instance)
        Controller::instance->addEventHandler(this);
}

ControllerEventHandler::~ControllerEventHandler()
{
    // Skipped once Controller::instance has been cleared.
    if (Controller::instance)
        Controller::instance->removeEventHandler(this);
}

void ControllerEventHandler::onCommand(const std::string&) {}

void ControllerEventHandler::onSecondaryInstance() {}

}  // namespace Application
