// Entry point of TrovikService: a start-up log in the program's state folder until the controller
// takes over the logging, the OEM file chosen from the program's folder, then the command line.
#include "platform/Paths.h"
#include "platform/Privileges.h"
#include "platform/ServiceControl.h"
#include "runtime/Log.h"
#include "service/StartupLog.h"
#include "service/TrovikServiceApp.h"

#include <memory>

int main(int argc, char** argv)
{
    // Before any thread exists, so that only the service's control thread takes these signals.
    Platform::blockServiceControlSignals();

    Log::setDispatcher(new Service::StartupLog(Service::StartupLog::defaultPath()));
    // The right to look at other processes opens their memory too: kept out of the effective
    // set of every thread, and raised only where a thread looks at them (before any thread
    // exists, so that all inherit it lowered).
    Platform::dropProcessLookRight();

    const std::string oemFileName = Service::chooseOEMFileName(Platform::moduleFolder());
    auto app = std::make_unique<Service::TrovikServiceApp>(oemFileName);
    return app->main(argc, argv);
}
