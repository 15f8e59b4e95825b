// The snapshot helper program: start-up, the line protocol on standard input and output, and
// the deletion of every snapshot still held at the end.
//
// Commands (the command word is lower-cased; a line end of CR LF is taken like LF):
//   "add <volume>"  -> "OK ADD <id> <path>" | "ERR ADD SETVOLUME: <result>" |
//                      "ERR ADD CREATE: <result>" | "ERR ADD STOPPING: resCancelled" |
//                      "ERR ADD: resInvalidParameter Invalid Parameter Count"
//   "del <id>"      -> "OK DEL <id>" | "ERR DEL: <result> <reason>"
//   "list"          -> "LIST <id> <volume> <volume path> <path>" per snapshot, then "LIST END"
//   "quit", "exit", an empty line -> "DONE", and the loop ends
//   anything else   -> "ERR: resInvalidParameter Unknown command"
// The end of the input, a closed output pipe or a termination signal end the loop without a
// reply. A termination signal that comes while an "add" works fails that command instead of
// its OK ("ERR ADD STOPPING: resCancelled", the snapshot deleted): its snapshot would be
// deleted right after the reply, at the end of the loop. Diagnostics go to standard error.
// Started with kProgressOption, the helper also writes each snapshot's copy progress there
// while an "add" runs, as "PROGRESS <done> <total>" lines (see VolumeSnapshot.h); a client
// that does not ask for them never sees one.
#pragma once

#include "runtime/Result.h"
#include "snapshot/VolumeSnapshot.h"

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Platform {
class CommandInput;
}

// The program option that turns the progress lines on; other arguments are ignored.
inline constexpr const char* kProgressOption = "--progress";

class Ombrix {
public:
    Ombrix(std::ostream& out, std::ostream& err);
    // Deletes every snapshot still held, in id order.
    ~Ombrix();
    Ombrix(const Ombrix&) = delete;
    Ombrix& operator=(const Ombrix&) = delete;

    // Start-up: privileges and the snapshot store (leftovers of ended helpers are removed).
    // A failure writes "ERR INIT: " + the result's name and answers it.
    Result initialise();

    // Whether each "add" writes its copy's progress lines (off unless set).
    void setProgressLines(bool on) { m_progressLines = on; }

    // Reads and answers commands from standard input until the loop ends, deletes the
    // snapshots and answers the exit code: 0, or 128 + the number of a stop signal.
    int run();

    // Answers one command line; false when the loop ends.
    bool handle(const std::string& line);

    // Cuts a line at every single blank: two blanks in a row give an empty token, a blank at
    // the end adds none, an empty line gives no token.
    static std::vector<std::string> tokenise(const std::string& line);

    // Deletes every snapshot still held, in id order.
    void releaseSnapshots();

private:
    void reply(const std::string& line);
    void add(const std::vector<std::string>& tokens);
    void del(const std::vector<std::string>& tokens);
    void list();
    // Whether a termination signal has come while run() reads the commands.
    bool stopping();
    // Fails an "add" because the helper stops.
    void refuseWhileStopping(const std::string& volume);

    std::ostream& m_out;
    std::ostream& m_err;
    std::map<int, std::unique_ptr<VolumeSnapshot>> m_snapshots;
    int m_nextId = 1;
    bool m_progressLines = false;
    // The command input while run() reads it.
    Platform::CommandInput* m_input = nullptr;
};
