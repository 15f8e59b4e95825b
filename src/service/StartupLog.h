// The service's start-up log: the file "trovikservice.log" in the program's own state folder.
// The service runs as root, so the file is opened as the runtime's start-up log opens it:
// without following a link, only a plain file of this user with no other name, readable by its
// owner alone.
#pragma once

#include "runtime/StartupLog.h"

#include <string>

namespace Service {

class StartupLog : public Log::StartupLog {
public:
    using Log::StartupLog::StartupLog;

    // The state folder + "/trovikservice.log".
    static std::string defaultPath();
};

}  // namespace Service
