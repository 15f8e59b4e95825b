// A log file that a program writes in a folder other users can write to as well (the temporary
// folder) or that a program running as root writes: opened without following a link, and only
// taken when it is a plain file of this user with no other name. It is emptied and made
// readable by its owner alone. A name that fails these checks is left untouched: a link planted
// by another user cannot make the program truncate or write the file it points at.
#pragma once

#include <memory>
#include <string>

namespace Platform {

class PrivateLogFile {
public:
    // Opens (or makes) the file. Null when it cannot be used; why then says what was found.
    static std::unique_ptr<PrivateLogFile> open(const std::string& path, std::string& why);
    ~PrivateLogFile();
    PrivateLogFile(const PrivateLogFile&) = delete;
    PrivateLogFile& operator=(const PrivateLogFile&) = delete;

    // Appends the text; false when not all of it could be written.
    bool append(const std::string& text);

private:
    explicit PrivateLogFile(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace Platform
