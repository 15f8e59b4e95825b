// Test helper: a bound on each case of a test binary's run, for a run that takes many cases at
// once (a group of display cases run again under a virtual display). With VELDRIN_CASE_SECONDS
// set, a case that runs longer than that many seconds is named and the run ends there (exit code
// 124), so that one hung case fails on its own name, however many cases the run holds and however
// long the others took. Without it nothing is bounded here. Including this header puts the bound
// in place in the binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

class CaseBound : public ::testing::EmptyTestEventListener {
public:
    static constexpr const char* kVariable = "VELDRIN_CASE_SECONDS";

    explicit CaseBound(std::chrono::seconds bound) : m_state(new State(bound)) {}

    void OnTestStart(const ::testing::TestInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->name = std::string(info.test_suite_name()) + "." + info.name();
        m_state->deadline = std::chrono::steady_clock::now() + m_state->bound;
        m_state->running = true;
        if (!m_state->watching) {
            m_state->watching = true;
            std::thread([state = m_state] { watch(*state); }).detach();
        }
        m_state->wake.notify_one();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->running = false;
        m_state->wake.notify_one();
    }

private:
    // Outlives the listener (GoogleTest deletes its listeners as the process ends, while the
    // watching thread may still wait): it is never freed.
    struct State {
        explicit State(std::chrono::seconds b) : bound(b) {}
        const std::chrono::seconds bound;
        std::mutex lock;
        std::condition_variable wake;
        std::string name;
        std::chrono::steady_clock::time_point deadline;
        bool running = false;
        bool watching = false;
    };

    static void watch(State& state)
    {
        std::unique_lock<std::mutex> lock(state.lock);
        for (;;) {
            if (!state.running) {
                state.wake.wait(lock);
                continue;
            }
            state.wake.wait_until(lock, state.deadline);
            if (state.running && std::chrono::steady_clock::now() >= state.deadline) {
                std::printf("[  TIMEOUT ] %s ran longer than its bound of %lld s; the run ends here\n",
                            state.name.c_str(), static_cast<long long>(state.bound.count()));
                std::fflush(stdout);
                std::_Exit(124);
            }
        }
    }

    State* m_state;
};

// Puts the bound in place when VELDRIN_CASE_SECONDS names a positive number of seconds.
inline bool installCaseBound()
{
    const char* value = std::getenv(CaseBound::kVariable);
    const long seconds = value ? std::strtol(value, nullptr, 10) : 0;
    if (seconds <= 0)
        return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseBound(std::chrono::seconds(seconds)));
    return true;
}

inline const bool g_caseBoundInstalled = installCaseBound();

}  // namespace TestSupport
