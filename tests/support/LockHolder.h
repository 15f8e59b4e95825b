// Test helper: another process that holds a file's exclusive lock (flock), as a
// program halted in the middle of its work would, until the helper kills it or
// goes.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

class LockHolder {
public:
  // The file is made when it is missing; holding() says whether the child got
  // the lock.
  explicit LockHolder(const std::string &file) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return;
    m_pid = ::fork();
    if (m_pid == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    // The write end closed here first: a child that ends without the lock then ends the read
    // instead of leaving it waiting.
    ::close(ready[1]);
    char byte = 0;
    m_holding = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { kill(); }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;

  bool holding() const { return m_holding; }

  // Ends the holder now, which lets the lock go.
  void kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }

private:
  pid_t m_pid = -1;
  bool m_holding = false;
};

} // namespace TestSupport
