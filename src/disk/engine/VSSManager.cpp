#include "disk/engine/VSSManager.h"

#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <vector>

namespace Clone {

namespace {

constexpr u32 kHelperPollMilliseconds = 10;
// How long the helper's account of a failed step is waited for after its error reply.
constexpr std::chrono::milliseconds kErrorTextWait{500};

// The blank-separated word at that index of a line; empty when the line has fewer.
std::string word(const std::string& line, size_t index)
{
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = line.find(' ', start);
        if (start == std::string::npos)
            return std::string();
        ++start;
    }
    return line.substr(start, line.find(' ', start) - start);
}

// The numbers of a progress line, "PROGRESS <done> <total>": the word, one blank, decimal
// digits, one blank, decimal digits and nothing else (no sign, no other blank, no number past
// 64 bits); false for any other line. A done count above the total is taken as the total, so
// that one bad line cannot claim more of the copy than there is.
bool progressLine(const std::string& line, u64& done, u64& total)
{
    static const std::string kWord = "PROGRESS ";
    if (line.compare(0, kWord.size(), kWord) != 0)
        return false;
    u64 values[2] = {};
    size_t at = kWord.size();
    for (size_t i = 0; i < 2; ++i) {
        const size_t start = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            const u64 digit = static_cast<u64>(line[at] - '0');
            if (__builtin_mul_overflow(values[i], u64{10}, &values[i]) ||
                __builtin_add_overflow(values[i], digit, &values[i]))
                return false;
            ++at;
        }
        if (at == start)
            return false;
        if (i == 0) {
            if (at >= line.size() || line[at] != ' ')
                return false;
            ++at;
        }
    }
    if (at != line.size())
        return false;
    total = values[1];
    done = std::min(values[0], total);
    return true;
}

// The helper writes an OS error as its text and its number in brackets ("The requested
// resource is in use. (170)"). A person reads the text alone: the number is taken out of the
// words and kept in osError (the first one found), for the log. A bracketed number that does
// not follow its own error's text (a process id) stays.
std::string withoutErrorNumbers(const std::string& words, i32& osError)
{
    std::string out;
    size_t at = 0;
    for (size_t open = words.find(" (", at); open != std::string::npos; open = words.find(" (", at)) {
        size_t close = open + 2;
        while (close < words.size() && words[close] >= '0' && words[close] <= '9')
            ++close;
        const bool number = close > open + 2 && close < words.size() && words[close] == ')' && close - open - 2 <= 9;
        const i32 code = number ? std::stoi(words.substr(open + 2, close - open - 2)) : 0;
        const std::string text = number ? Utils::osErrorText(code) : std::string();
        if (text.empty() || open < text.size() || words.compare(open - text.size(), text.size(), text) != 0) {
            out += words.substr(at, open + 2 - at);
            at = open + 2;
            continue;
        }
        out += words.substr(at, open - at);
        if (osError == 0)
            osError = code;
        at = close + 1;
    }
    return out + words.substr(at);
}

// The helper writes each failed step as "[" + volume + "] " + step + ": " + the error's text;
// a person is shown what the step was for and the error's text, without the volume's internal
// name and the step's code name. Pieces of another shape stay as they are.
std::string accountInWords(const std::string& piece)
{
    static const std::pair<const char*, const char*> kSteps[] = {
        {"ResolveVolume", "The volume was not found"},
        {"CheckFileSystem", "The volume's file system could not be read"},
        {"CreateSnapshotFolder", "The snapshot's folder could not be created"},
        {"HoldWrites", "Writes to the volume could not be held"},
        {"CopyVolume", "The volume could not be copied"},
        {"ReleaseWrites", "Writes to the volume could not be let go again"},
        {"AttachSnapshot", "The copy of the volume could not be attached"},
        {"MountSnapshot", "The copy of the volume could not be mounted"},
        {"CreateSnapshot", "The snapshot could not be made"},
        {"UnmountSnapshot", "The snapshot could not be removed"},
        {"DeleteSnapshot", "The snapshot could not be removed"},
        {"Stopping", "The snapshot helper was stopped"},
    };
    // The helper's bare error reply, where it explained nothing on its error stream.
    if (piece.rfind("ERR ADD", 0) == 0)
        return "The snapshot helper could not make the snapshot";
    if (piece.empty() || piece.front() != '[')
        return piece;
    const size_t close = piece.find("] ");
    const size_t colon = close == std::string::npos ? std::string::npos : piece.find(": ", close + 2);
    if (colon == std::string::npos)
        return piece;
    const std::string step = piece.substr(close + 2, colon - close - 2);
    const char* words = "A step of the snapshot failed";
    for (const auto& [name, text] : kSteps)
        if (step == name)
            words = text;
    return words + piece.substr(colon);
}

// The text of a line the helper writes for a snapshot it made of a volume that needs a check:
// "[" + volume + "] Warning: " + text.
bool warningText(const std::string& line, std::string& text)
{
    static const std::string kStep = "] Warning: ";
    const size_t close = line.find(kStep);
    if (line.empty() || line.front() != '[' || close == std::string::npos)
        return false;
    text = line.substr(close + kStep.size());
    return !text.empty();
}

// Each "; "-joined piece of the helper's account in words; the first OS error number it
// names in osError.
std::string helperAccountInWords(const std::string& account, i32& osError)
{
    std::string words;
    size_t start = 0;
    while (start <= account.size()) {
        size_t end = account.find("; ", start);
        if (end == std::string::npos)
            end = account.size();
        if (!words.empty())
            words += "; ";
        words += withoutErrorNumbers(accountInWords(account.substr(start, end - start)), osError);
        start = end + 2;
    }
    return words;
}

}  // namespace

std::string ombrixExecutableName(u32 majorVersion, u32 minorVersion, bool amd64)
{
    std::string name = kOmbrixProgramName;
    if (majorVersion <= 5) {
        if (minorVersion == 1)
            name += "XP";
        else if (minorVersion == 2)
            name += "2003";
    }
    return name + (amd64 ? "64.exe" : ".exe");
}

VSSManager::VSSManager()
{
    std::string folder = Platform::moduleFolder();
    if (folder.empty()) {
        LOG_WARNING << "Could not determine EXE path";
        m_status = resInternalError;
        return;
    }
    start(folder + Platform::kPathSeparator + kOmbrixProgramName);
}

VSSManager::VSSManager(const std::string& program)
{
    start(program);
}

VSSManager::~VSSManager()
{
    quit();
}

void VSSManager::start(const std::string& program)
{
    m_process = std::make_unique<Utils::ChildProcess>();
    m_process->setProgram(program);
    m_process->addArgument(kOmbrixProgressOption);
    if (!m_process->start()) {
        // The start's own Windows error, which the child process keeps as its exit code.
        const i32 error = static_cast<i32>(m_process->exitCode());
        m_lastCause = error != 0 ? Utils::ErrorInfo::fromOSError(error, "start of " + program)
                                 : Utils::ErrorInfo::fromResult(resUnhandledOSError, "start of " + program);
        LOG_WARNING << "Could not start Ombrix: " << m_lastCause;
        m_process.reset();
        m_status = resUnhandledOSError;
        return;
    }
    m_status = resOK;
}

void VSSManager::readErrorLines(const Progress* progress)
{
    std::string line;
    while (m_process && m_process->readErrorLine(line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        u64 done = 0, total = 0;
        if (progressLine(line, done, total)) {
            if (progress && *progress)
                (*progress)(done, total);
            continue;
        }
        LOG_WARNING << "Ombrix stderr: " << line;
        if (!line.empty())
            m_errorLines.push_back(line);
    }
}

std::string VSSManager::logErrorLines(std::vector<std::string>* each)
{
    readErrorLines(nullptr);
    std::string lines;
    for (const std::string& line : m_errorLines) {
        if (each)
            each->push_back(line);
        if (!lines.empty())
            lines += "; ";
        lines += line;
    }
    m_errorLines.clear();
    return lines;
}

Result VSSManager::failAdd(Result result, const std::string& volume, const std::string& detail)
{
    m_lastCause = Utils::ErrorInfo::fromResult(result, "snapshot of " + volume);
    m_lastCause.detail = helperAccountInWords(detail, m_lastCause.osError);
    LOG_WARNING << "Snapshot failed: " << m_lastCause;
    return result;
}

Result VSSManager::addVolume(const std::string& volume, const std::function<bool()>& cancelRequested,
                             const Progress& progress)
{
    m_lastCause = {};
    if (m_status != resOK)
        return failAdd(m_status, volume, "the snapshot helper did not start");
    if (!m_process || !m_process->isRunning()) {
        LOG_ERROR << "Ombrix isn't running";
        // A helper that ended on its own since the last request may have left a snapshot.
        const std::string detail = logErrorLines();
        if (m_process)
            abandon();
        return failAdd(resUnhandledOSError, volume, detail.empty() ? "the snapshot helper is not running" : detail);
    }
    if (m_snapshots.count(volume))
        return resOK;
    // A line end inside the volume would make a second command.
    if (volume.find_first_of("\r\n") != std::string::npos) {
        LOG_WARNING << "Volume path holds a line end: not sent to Ombrix";
        return failAdd(resInvalidParameter, volume, std::string());
    }
    if (!m_process->writeInput("ADD " + volume + "\r\n")) {
        LOG_ERROR << "Could not write to Ombrix";
        return failAdd(resUnhandledOSError, volume, logErrorLines());
    }
    std::string line;
    auto started = std::chrono::steady_clock::now();
    while (!m_process->readOutputLine(line)) {
        readErrorLines(&progress);
        if (!m_process->isRunning()) {
            LOG_WARNING << "Could not read add result";
            // The helper ended in the middle of the snapshot (killed, crashed): the volume whose
            // writes it held is given back now, not at the helper's next start.
            const std::string detail = logErrorLines();
            abandon();
            return failAdd(resUnhandledOSError, volume, detail);
        }
        Result stop = resOK;
        if (cancelRequested && cancelRequested()) {
            LOG_WARNING << "Snapshot of " << volume << " cancelled";
            stop = resCancelled;
        } else if (std::chrono::steady_clock::now() - started >= m_replyLimit) {
            LOG_WARNING << "No answer from Ombrix within " << m_replyLimit.count() << " ms for " << volume;
            stop = resTimeout;
        }
        if (stop != resOK) {
            const std::string detail = logErrorLines();
            abandon();
            return failAdd(stop, volume, detail);
        }
        Utils::sleepMilliseconds(kHelperPollMilliseconds);
    }
    if (line.compare(0, 7, "OK ADD ") == 0 && !word(line, 3).empty() && !m_process->isRunning()) {
        // The helper ended right after its OK: the snapshot went with it (a helper deletes its
        // snapshots at its end), so the step fails with that end as the cause.
        LOG_WARNING << "Ombrix ended right after its snapshot of " << volume;
        std::string detail = logErrorLines();
        abandon();
        detail = "the snapshot helper ended right after it made the snapshot (exit code " +
                 std::to_string(m_lastExitCode) + "), and the snapshot with it" + (detail.empty() ? "" : "; " + detail);
        return failAdd(resUnhandledOSError, volume, detail);
    }
    if (line.compare(0, 7, "OK ADD ") == 0 && !word(line, 3).empty()) {
        std::string path = word(line, 3);
        if (path.back() != Platform::kPathSeparator)
            path += Platform::kPathSeparator;
        m_snapshots[volume] = path;
        LOG_DEBUG << "Snapshot for " << volume << " is " << path;
        // The helper writes what it found wrong with a volume it copied all the same before it
        // replies, so its lines are here with the reply.
        std::vector<std::string> lines;
        logErrorLines(&lines);
        for (const std::string& line : lines) {
            std::string text;
            if (!warningText(line, text))
                continue;
            m_warnings[volume] = text;
            LOG_WARNING << "The source volume " << volume << " needs a check: " << text;
        }
        return resOK;
    }
    LOG_WARNING << "Error from Ombrix: " << line;
    // The helper explains the failed step on its error stream before it replies; the two
    // streams are collected apart, so its account may arrive a moment after the reply.
    std::string detail = logErrorLines();
    const auto replied = std::chrono::steady_clock::now();
    while (detail.empty() && m_process->isRunning() &&
           std::chrono::steady_clock::now() - replied < kErrorTextWait) {
        Utils::sleepMilliseconds(kHelperPollMilliseconds);
        detail = logErrorLines();
    }
    if (detail.empty())
        detail = line;
    return failAdd(resUnhandledOSError, volume, detail);
}

std::string VSSManager::warning(const std::string& volume) const
{
    auto it = m_warnings.find(volume);
    return it == m_warnings.end() ? std::string() : it->second;
}

std::string VSSManager::snapshotPath(const std::string& volume) const
{
    auto it = m_snapshots.find(volume);
    return it == m_snapshots.end() ? std::string() : it->second;
}

void VSSManager::abandon()
{
    // The helper is in the middle of a command and reads no "QUIT" before it is done: it is
    // ended at once, and what it held (a volume's writes, the tool copying it, a half-made
    // snapshot) is undone as for any helper that ended without cleaning up.
    if (m_process && m_process->isRunning()) {
        m_process->terminate(0xFFFFFFFFu);
        m_process->waitUntilExit();
    }
    if (m_process)
        m_lastExitCode = m_process->exitCode();
    m_process.reset();
    m_snapshots.clear();
    m_warnings.clear();
    undoLeftovers();
}

void VSSManager::undoLeftovers()
{
    // The helper is reaped by now, so its records count as those of an ended process.
    if (i32 error = Platform::ERROR_SUCCESS; !Platform::checked(error, Platform::VolumeSnapshotProvider::prepareStore()))
        LOG_WARNING << "Could not undo what Ombrix left: " << Utils::osErrorLogText(error);
}

void VSSManager::quit()
{
    if (m_process && m_process->isRunning()) {
        m_process->writeInput("QUIT\r\n");
        if (!m_process->waitForExit()) {
            LOG_WARNING << "Ombrix did not end after QUIT: terminated";
            // Its snapshots (mounts, loop devices, folders) were not deleted: undone as for a
            // helper abandoned in the middle of a command.
            abandon();
        }
    }
    if (m_process) {
        // However the helper ended (after its reply to QUIT, killed right before or after it,
        // or on its own earlier), what its record still names is undone now rather than at the
        // next helper's start; a helper that deleted its snapshots left no record.
        m_lastExitCode = m_process->exitCode();
        m_process.reset();
        undoLeftovers();
    }
    m_snapshots.clear();
    m_warnings.clear();
}

}  // namespace Clone
