// The snapshot helper program: start-up, the line protocol on standard input and output, and
// the deletion of every snapshot still held at the end.
//
// Commands (the command word is lower-cased; a line end of CR LF is taken like LF):
//   "add <volume>"  -> "OK ADD <id> <path>" | "ERR ADD SETVOLUME: <result>" |
//                      "ERR ADD CREATE: <result>" | "ERR ADD: resInvalidParameter Invalid Parameter Count"
//   "del <id>"      -> "OK DEL <id>" | "ERR DEL: <result> <reason>"
//   "list"          -> "LIST <id> <volume> <volume path> <path>" per snapshot, then "LIST END"
//   "quit", "exit", an empty line -> "DONE", and the loop ends
//   anything else   -> "ERR: resInvalidParameter Unknown command"
// The end of the input, a closed output pipe or a termination signal end the loop without a
// reply. Diagnostics go to standard error.
#pragma once

#include "runtime/Result.h"
#include "snapshot/VolumeSnapshot.h"

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

    std::ostream& m_out;
    std::ostream& m_err;
    std::map<int, std::unique_ptr<VolumeSnapshot>> m_snapshots;
    int m_nextId = 1;
};
