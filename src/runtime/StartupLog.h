// A program's start-up log: what is logged before the controller takes the logging over. The
// file is made only when the first record comes (most runs log nothing before the controller
// is up) and is opened as a private log file (platform/PrivateLogFile.h): never through a link,
// only a plain file of this user. A file that fails these checks is left untouched and the
// records are dropped, with one line on the error stream.
#pragma once

#include "runtime/Log.h"

#include <memory>
#include <string>

namespace Platform {
class PrivateLogFile;
}

namespace Log {

class StartupLog : public LogDispatcher {
public:
    explicit StartupLog(std::string path);
    ~StartupLog() override;

    const std::string& path() const { return m_path; }
    // Whether the file is open (after the first record).
    bool isOpen() const { return m_file != nullptr; }

protected:
    void dispatch(const LogRecord& record) override;

private:
    // Opens (or makes) the file once; false when it cannot be used.
    bool open();

    std::string m_path;
    std::unique_ptr<Platform::PrivateLogFile> m_file;
    bool m_tried = false;
};

}  // namespace Log
