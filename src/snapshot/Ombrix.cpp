#include "snapshot/Ombrix.h"

#include "platform/CommandInput.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "runtime/ErrorMap.h"
#include "runtime/StringUtils.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>

Ombrix::Ombrix(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

Ombrix::~Ombrix()
{
    releaseSnapshots();
}

Result Ombrix::initialise()
{
    // The rights a snapshot needs (attaching loop devices, mounting, holding a volume's
    // writes) come with root; like an adjustment of privileges that not all could be granted,
    // this is noted and start-up goes on: the snapshot steps report what they are refused.
    if (!Platform::isAdministrator())
        m_err << "AdjustTokenPrivileges: " << Utils::osErrorDescription(Platform::ERROR_PRIVILEGE_NOT_HELD)
              << std::endl;
    if (!Platform::VolumeSnapshotProvider::prepareStore()) {
        i32 error = Platform::lastError();
        // A lock file refused is named, with what stands in its place.
        const std::string refusal = Platform::VolumeSnapshotProvider::storeLockRefusal(error);
        m_err << "SnapshotStore: " << (refusal.empty() ? std::string() : refusal + ": ")
              << Utils::osErrorDescription(error) << std::endl;
        Result result = Utils::mapOSError(error);
        if (result == resOK)
            result = resUnhandledOSError;
        reply(std::string("ERR INIT: ") + Utils::resultName(result));
        return result;
    }
    return resOK;
}

void Ombrix::reply(const std::string& line)
{
    m_out << line << std::endl;
}

std::vector<std::string> Ombrix::tokenise(const std::string& line)
{
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < line.size()) {
        size_t blank = line.find(' ', start);
        if (blank == std::string::npos) {
            tokens.push_back(line.substr(start));
            break;
        }
        tokens.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return tokens;
}

bool Ombrix::handle(const std::string& text)
{
    // The client ends its lines with CR LF.
    std::string line = text;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::vector<std::string> tokens = tokenise(line);
    if (tokens.empty()) {
        reply("DONE");
        return false;
    }
    std::string command = Utils::toLowerASCII(tokens.front());
    if (command == "quit" || command == "exit") {
        reply("DONE");
        return false;
    }
    if (command == "add")
        add(tokens);
    else if (command == "del")
        del(tokens);
    else if (command == "list")
        list();
    else
        reply("ERR: resInvalidParameter Unknown command");
    return true;
}

void Ombrix::add(const std::vector<std::string>& tokens)
{
    if (tokens.size() != 2) {
        reply("ERR ADD: resInvalidParameter Invalid Parameter Count");
        return;
    }
    if (stopping()) {
        refuseWhileStopping(tokens[1]);
        return;
    }
    auto snapshot = std::make_unique<VolumeSnapshot>(m_err);
    snapshot->setProgressLines(m_progressLines);
    Result result = snapshot->setVolume(tokens[1]);
    if (result != resOK) {
        reply(std::string("ERR ADD SETVOLUME: ") + Utils::resultName(result));
        return;
    }
    result = snapshot->create();
    if (result != resOK) {
        reply(std::string("ERR ADD CREATE: ") + Utils::resultName(result));
        return;
    }
    // A stop that came while the snapshot was made: the snapshot goes now and the client hears
    // why, rather than an OK for a snapshot the end of the loop deletes right after.
    if (stopping()) {
        snapshot->releaseAll();
        refuseWhileStopping(tokens[1]);
        return;
    }
    int id = m_nextId++;
    std::string path = snapshot->devicePath();
    m_snapshots[id] = std::move(snapshot);
    reply("OK ADD " + std::to_string(id) + " " + path);
}

void Ombrix::del(const std::vector<std::string>& tokens)
{
    if (tokens.size() != 2) {
        reply("ERR DEL: resInvalidParameter Invalid Parameter Count");
        return;
    }
    int id = std::atoi(tokens[1].c_str());
    if (id == 0) {
        reply("ERR DEL: resInvalidParameter Invalid Parameter Value");
        return;
    }
    auto it = m_snapshots.find(id);
    if (it == m_snapshots.end()) {
        reply("ERR DEL: resNotFound Snapshot not found");
        return;
    }
    // Only a snapshot that is gone is reported deleted; a busy one stays listed.
    Result result = it->second->remove();
    if (result != resOK) {
        reply(std::string("ERR DEL: ") + Utils::resultName(result));
        return;
    }
    m_snapshots.erase(it);
    reply("OK DEL " + std::to_string(id));
}

void Ombrix::list()
{
    for (const auto& [id, snapshot] : m_snapshots)
        reply("LIST " + std::to_string(id) + " " + snapshot->volume() + " " + snapshot->volumePath() + " " +
              snapshot->devicePath());
    reply("LIST END");
}

bool Ombrix::stopping() { return m_input && m_input->stopPending(); }

void Ombrix::refuseWhileStopping(const std::string& volume)
{
    m_err << "[" << volume << "] Stopping: asked to stop by signal " << m_input->signalNumber()
          << " while the snapshot was made; no snapshot is kept" << std::endl;
    reply(std::string("ERR ADD STOPPING: ") + Utils::resultName(resCancelled));
}

void Ombrix::releaseSnapshots()
{
    for (auto& entry : m_snapshots)
        entry.second->releaseAll();
    m_snapshots.clear();
}

int Ombrix::run()
{
    int exitCode = 0;
    {
        Platform::CommandInput input;
        m_input = &input;
        std::string line;
        // A stop ends a wait for the snapshot store's lock that another process holds.
        std::optional<Platform::ThreadStopScope> stopScope(std::in_place, [this] { return stopping(); });
        for (;;) {
            Platform::CommandInput::Outcome outcome = input.readLine(line);
            if (outcome == Platform::CommandInput::stopSignal) {
                exitCode = 128 + input.signalNumber();
                break;
            }
            if (outcome == Platform::CommandInput::lineTooLong)
                reply("ERR: resInvalidParameter Line too long");
            else if (outcome == Platform::CommandInput::lineWithNul)
                reply("ERR: resInvalidParameter Line holds a NUL byte");
            else if (outcome == Platform::CommandInput::endOfInput || !handle(line))
                break;
            // The client no longer reads the replies.
            if (!m_out.good())
                break;
        }
        // Snapshots go before the stop signals are let through again. Giving them back is work
        // that finishes: it waits for the store's lock, which a halted process may hold, for the
        // finishing bound at most, stopped or not, and gives nothing back without it.
        stopScope.reset();
        const Platform::ThreadStopScope releaseScope([] { return true; });
        const Platform::FinishingScope finishing("giving back the snapshots at the end of the run");
        releaseSnapshots();
        m_input = nullptr;
    }
    return exitCode;
}
