// The clone's client of the snapshot helper: starts the helper program as a child process
// with its standard streams on pipes, asks it for one snapshot per source volume ("ADD"),
// keeps each snapshot's path, and ends the helper ("QUIT", then at most 5 seconds, then it is
// terminated). The helper deletes its snapshots itself when it quits or loses its input; what a
// helper that was terminated, killed or that ended on its own left behind is undone by this
// client as soon as it notices the end (also an end that follows the reply to QUIT). A helper
// that has ended when its OK to an "ADD" is read took that snapshot with it: the ADD fails.
// The helper is started with kOmbrixProgressOption, and while it copies a volume for an "ADD"
// it writes "PROGRESS <bytes done> <bytes in all>" lines to its error stream: they go to the
// caller's progress callback, never into the helper's diagnostics.
// A helper without the option takes no notice of it and writes no such lines.
#pragma once

#include "runtime/ChildProcess.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Result.h"
#include "runtime/Types.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Clone {

// The helper program's file name beside the running program.
inline constexpr const char* kOmbrixProgramName = "Ombrix";
// The option that asks the helper for its copy's progress lines.
inline constexpr const char* kOmbrixProgressOption = "--progress";

// How long an "ADD" may take before the helper counts as hung. A snapshot copies the volume's
// used blocks, so this is generous.
inline constexpr std::chrono::minutes kAddReplyLimit{30};

// The file name of the helper build for a Windows version and processor: "Ombrix", with "XP"
// (5.1) or "2003" (5.2) for versions up to 5, then "64.exe" on AMD64 or ".exe". Kept for the
// builds of other systems; on Linux there is one helper, kOmbrixProgramName.
std::string ombrixExecutableName(u32 majorVersion, u32 minorVersion, bool amd64);

class VSSManager {
public:
    // How far the helper's copy of a volume is: bytes done and bytes in all.
    using Progress = std::function<void(u64 done, u64 total)>;

    // Starts the helper beside the running program.
    VSSManager();
    // Starts that helper program.
    explicit VSSManager(const std::string& program);
    // Runs quit.
    ~VSSManager();
    VSSManager(const VSSManager&) = delete;
    VSSManager& operator=(const VSSManager&) = delete;

    // resOK; resInternalError when the program's own folder is unknown; resUnhandledOSError
    // when the helper could not be started.
    Result status() const { return m_status; }

    // Takes a snapshot of the volume (a mount folder, device node or stable volume name);
    // resOK also when it has one already. Waits for the helper's reply at most the reply
    // limit, polling cancelRequested (when given): resTimeout or resCancelled then, and the
    // helper is ended at once, since a late reply would answer the next request; what it held
    // (the volume's writes, a half-made snapshot) is undone before this returns. progress
    // (when given) gets the helper's progress lines as they come while it waits.
    Result addVolume(const std::string& volume, const std::function<bool()>& cancelRequested = {},
                     const Progress& progress = {});
    // Why the helper could not be started (the start's OS error), or why the last addVolume
    // failed: its result, what was asked, and the helper's own account of the step that failed
    // (its diagnostics, such as the file a process holds open for writing); a record without
    // failure after a success.
    const Utils::ErrorInfo& lastCause() const { return m_lastCause; }
    // The snapshot's folder (ending with '/') for the volume; empty when it has none.
    std::string snapshotPath(const std::string& volume) const;
    // What the helper found wrong with the volume whose snapshot it made all the same (the
    // volume needs a check), in its words; empty when nothing, or when it has no snapshot.
    std::string warning(const std::string& volume) const;
    // Ends the helper and forgets every snapshot.
    void quit();

    // Replaces kAddReplyLimit (tests).
    void setReplyLimit(std::chrono::milliseconds limit) { m_replyLimit = limit; }

private:
    void start(const std::string& program);
    // Reads what the helper wrote to its error stream: its progress lines go to progress (when
    // given), the others are logged and kept for logErrorLines.
    void readErrorLines(const Progress* progress);
    // Logs what the helper wrote to its error stream since the last call and answers it, its
    // lines joined by "; " (progress lines left out); each (when given) gets the lines one by one.
    std::string logErrorLines(std::vector<std::string>* each = nullptr);
    // Keeps the failure of an ADD as the last cause and answers its result.
    Result failAdd(Result result, const std::string& volume, const std::string& detail);
    // Ends the helper without waiting for it and undoes what it left.
    void abandon();
    // Undoes what ended helpers left (a held volume, a snapshot's mount, loop device and
    // folder); the helper must be reaped first.
    static void undoLeftovers();

    std::unique_ptr<Utils::ChildProcess> m_process;
    // The helper's error lines read but not yet handed on by logErrorLines.
    std::vector<std::string> m_errorLines;
    Result m_status = resOK;
    std::map<std::string, std::string> m_snapshots;
    std::map<std::string, std::string> m_warnings;
    std::chrono::milliseconds m_replyLimit = kAddReplyLimit;
    Utils::ErrorInfo m_lastCause;
    // The exit code of the last helper that ended (0xFFFFFFFF: terminated by this client).
    u32 m_lastExitCode = 0;
};

}  // namespace Clone
