// Test and benchmark helper: an ntfs-3g mount of an NTFS image. ntfs-3g runs as a child in
// the foreground, so that after the unmount the caller can wait until it has written
// everything back into the image (a detached ntfs-3g of an image file finishes on its own
// time). Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {

class NtfsMount {
public:
    NtfsMount(const std::string& image, const std::string& folder, const std::string& options) : m_folder(folder)
    {
        const std::string all = options + ",no_detach";
        const char* argv[] = {"ntfs-3g", "-o", all.c_str(), image.c_str(), folder.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&m_pid, "ntfs-3g", &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            m_pid = -1;
            return;
        }
        for (int i = 0; i < 30000 && !mounted(); ++i) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            usleep(1000);
        }
    }
    ~NtfsMount() { unmount(); }
    NtfsMount(const NtfsMount&) = delete;
    NtfsMount& operator=(const NtfsMount&) = delete;

    bool mounted() const
    {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line))
            if (line.find(" " + m_folder + " ") != std::string::npos)
                return true;
        return false;
    }

    // Unmounts and waits (at most a minute) for ntfs-3g to end.
    bool unmount()
    {
        if (m_pid < 0)
            return true;
        for (int i = 0; i < 600 && mounted(); ++i)
            if (umount2(m_folder.c_str(), 0) != 0)
                usleep(100000);
        bool ended = false;
        for (int i = 0; i < 600 && !ended; ++i) {
            int status;
            ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended)
                usleep(100000);
        }
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        return ended;
    }

private:
    std::string m_folder;
    pid_t m_pid = -1;
};

}  // namespace TestSupport
