/*
 * Builds the path of the service's start-up log inside the state folder.
 */
#include "service/StartupLog.h"

#include "platform/Paths.h"

namespace Service {

std::string StartupLog::defaultPath() { return Platform::stateFolder() + "/trovikservice.log"; }

}  // namespace Service
