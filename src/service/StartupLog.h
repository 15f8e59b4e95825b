// The service's start-up log: what is logged before the controller takes the logging over. It
// is the file "trovikservice.log" in the program's own state folder, made only when the first
// record comes (most runs, "/help" among them, log nothing before the controller is up).
//
// The service runs as root, so the file is opened without following a link and only taken when
// it is a plain file of this user with no other name; it is readable by its owner alone. A file
// that fails these checks is left untouched and the records are dropped.
#pragma once

#include "runtime/Log.h"

#include <string>

namespace Service {

class StartupLog : public Log::LogDispatcher {
public:
    explicit StartupLog(std::string path);
    ~StartupLog() override;

    // The state folder + "/trovikservice.log".
    static std::string defaultPath();

    const std::string& path() const { return m_path; }
    // Whether the file is open (after the first record).
    bool isOpen() const { return m_fd >= 0; }

protected:
    void dispatch(const Log::LogRecord& record) override;

private:
    // Opens (or makes) the file once; false when it cannot be used.
    bool open();

    std::string m_path;
    int m_fd = -1;
    bool m_tried = false;
};

}  // namespace Service
