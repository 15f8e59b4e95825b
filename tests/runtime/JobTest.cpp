// The job model: the worker sees a cancel, its progress and result are read as one snapshot,
// the result is there once it has ended, and deleting a job (or its owner) with a running
// worker stops and joins it; the owner's poll throttle on a test clock; the cancellable sink.
#include "runtime/Job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace JobTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using namespace std::chrono_literals;

// Two counters the worker always moves together: a snapshot in which they differ was torn.
struct PairProgress {
    u64 first = 0;
    u64 second = 0;
};

// What a worker left behind, kept outside it so that a test can look after it is gone.
struct Trace {
    std::atomic<bool> started{false};
    std::atomic<bool> sawStop{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> finish{false};
    Result finalResult = resOK;
};

// Counts up, publishing both counters (and the result with them) until it is told to finish
// or asked to stop; the stop ends the run with resCancelled.
class CountingJob : public Threads::Job<PairProgress> {
public:
    explicit CountingJob(Trace& trace) : m_trace(trace) {}
    ~CountingJob() override { cancelAndJoin(); }

protected:
    int run() override
    {
        m_trace.started = true;
        for (u64 n = 1;; ++n) {
            if (stopRequested()) {
                m_trace.sawStop = true;
                setResult(resCancelled);
                break;
            }
            if (m_trace.finish) {
                setResult(m_trace.finalResult);
                break;
            }
            update([n](Status& s) {
                s.progress.first = n;
                s.progress.second = n;
                s.result = static_cast<Result>(n % 2);
            });
            if (n % 64 == 0)
                std::this_thread::sleep_for(100us);
        }
        m_trace.ended = true;
        return 0;
    }

private:
    Trace& m_trace;
};

// What the job below did. It lives outside the job: by the time the base's destructor stops
// the worker, the job's own part is gone, and its run may touch nothing of it.
Trace bareTrace;

// A job that leaves the stop to the base's destructor.
class BareJob : public Threads::Job<PairProgress> {
protected:
    int run() override
    {
        bareTrace.started = true;
        for (int i = 0; i < 60000 && !stopRequested(); ++i)
            std::this_thread::sleep_for(1ms);
        bareTrace.sawStop = stopRequested();
        bareTrace.ended = true;
        return 0;
    }
};

void waitFor(const std::atomic<bool>& flag)
{
    for (int i = 0; i < 60000 && !flag; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(flag);
}

TEST(Job, TheWorkerSeesTheCancelAndEndsWithItsOwnResult)
{
    Trace trace;
    CountingJob job(trace);
    ASSERT_TRUE(job.start());
    waitFor(trace.started);
    job.cancelAndJoin();
    EXPECT_TRUE(trace.sawStop);
    EXPECT_TRUE(trace.ended);
    EXPECT_FALSE(job.isRunning());
    EXPECT_EQ(job.result(), resCancelled);
    EXPECT_TRUE(job.cancelToken().cancelled());

    // A new start clears the token.
    trace.started = false;
    trace.sawStop = false;
    trace.finish = true;
    trace.finalResult = resNotFound;
    ASSERT_TRUE(job.start());
    job.join();
    EXPECT_FALSE(trace.sawStop);
    EXPECT_FALSE(job.cancelToken().cancelled());
    EXPECT_EQ(job.result(), resNotFound);
}

TEST(Job, ProgressAndResultAreReadAsOneSnapshot)
{
    Trace trace;
    CountingJob job(trace);
    ASSERT_TRUE(job.start());
    waitFor(trace.started);
    u64 last = 0;
    for (int i = 0; i < 20000; ++i) {
        const CountingJob::Status s = job.status();
        ASSERT_EQ(s.progress.first, s.progress.second) << i;
        if (s.progress.first != 0) {
            ASSERT_EQ(static_cast<u64>(s.result), s.progress.first % 2) << i;
        }
        ASSERT_GE(s.progress.first, last) << i;
        last = s.progress.first;
        const PairProgress p = job.progress();
        ASSERT_EQ(p.first, p.second) << i;
    }
    trace.finalResult = resIOError;
    trace.finish = true;
    job.join();
    EXPECT_EQ(job.result(), resIOError);
    EXPECT_EQ(job.status().result, resIOError);
    EXPECT_GE(job.progress().first, last);
}

TEST(Job, DeletingAJobWithARunningWorkerStopsAndJoinsIt)
{
    // Stopped by the subclass's destructor, and by the base's alone.
    Trace counted;
    auto job = std::make_unique<CountingJob>(counted);
    ASSERT_TRUE(job->start());
    waitFor(counted.started);
    job.reset();
    EXPECT_TRUE(counted.sawStop);
    EXPECT_TRUE(counted.ended);

    auto plain = std::make_unique<BareJob>();
    ASSERT_TRUE(plain->start());
    waitFor(bareTrace.started);
    plain.reset();
    EXPECT_TRUE(bareTrace.sawStop);
    EXPECT_TRUE(bareTrace.ended);
}

TEST(PollThrottle, LetsOneRefreshThroughPerIntervalAndAfterAReset)
{
    u64 now = 1'000'000'000;
    Threads::PollThrottle throttle(50);
    throttle.setClock([&now] { return now; });
    EXPECT_TRUE(throttle.due());  // the first refresh always goes through
    const std::pair<u64, bool> steps[] = {
        {0, false}, {49'999, false}, {1, true}, {49'000, false}, {1'000, true}, {123'456, true},
    };
    for (const auto& [advance, expected] : steps) {
        now += advance;
        EXPECT_EQ(throttle.due(), expected) << now;
    }
    throttle.reset();
    EXPECT_TRUE(throttle.due());
    EXPECT_FALSE(throttle.due());
    now -= 10'000'000;  // a clock that went back
    EXPECT_TRUE(throttle.due());
}

class JobOwnerTest : public ::testing::Test {
protected:
    void SetUp() override { m_owner.setClock([this] { return m_now; }); }

    Trace m_trace;
    u64 m_now = 1'000'000'000;
    Threads::JobOwner<CountingJob> m_owner{50};
};

TEST_F(JobOwnerTest, PollsAreThrottledAndTheEndedWorkerIsReapedWithItsFinalStatus)
{
    EXPECT_FALSE(m_owner.start(nullptr));
    EXPECT_FALSE(m_owner.poll());
    EXPECT_FALSE(m_owner.cancel());

    ASSERT_TRUE(m_owner.start(std::make_unique<CountingJob>(m_trace)));
    waitFor(m_trace.started);
    EXPECT_TRUE(m_owner.poll());  // the first poll after a start always copies
    m_now += 49'999;
    EXPECT_FALSE(m_owner.poll());
    m_trace.finalResult = resOutOfSpace;
    m_trace.finish = true;
    waitFor(m_trace.ended);
    for (int i = 0; i < 60000 && m_owner.active(); ++i) {
        m_now += 50'000;
        m_owner.poll();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(m_owner.active());
    EXPECT_EQ(m_owner.status().result, resOutOfSpace);
    EXPECT_GT(m_owner.status().progress.first, 0u);
}

TEST_F(JobOwnerTest, CancelStopsWaitsAndCopiesAtOnceAndDeletingTheOwnerStopsItsWorker)
{
    ASSERT_TRUE(m_owner.start(std::make_unique<CountingJob>(m_trace)));
    waitFor(m_trace.started);
    m_owner.poll();
    EXPECT_TRUE(m_owner.cancel());  // copies whatever the clock says
    EXPECT_FALSE(m_owner.active());
    EXPECT_TRUE(m_trace.sawStop);
    EXPECT_EQ(m_owner.status().result, resCancelled);

    Trace trace;
    auto owner = std::make_unique<Threads::JobOwner<CountingJob>>(50);
    ASSERT_TRUE(owner->start(std::make_unique<CountingJob>(trace)));
    waitFor(trace.started);
    owner.reset();
    EXPECT_TRUE(trace.sawStop);
    EXPECT_TRUE(trace.ended);
}

TEST(CancellableSink, PassesReportsOnUntilItsTokenIsCancelled)
{
    Threads::CancelToken token;
    std::vector<std::pair<u64, u64>> seen;
    Threads::CancellableSink sink(token, [&seen](u64 done, u64 total) { seen.emplace_back(done, total); });
    EXPECT_TRUE(sink.reportProgress(1, 4));
    EXPECT_TRUE(sink.reportProgress(2, 4));
    token.cancel();
    EXPECT_FALSE(sink.reportProgress(3, 4));
    EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{1, 4}, {2, 4}}));
    token.clear();
    EXPECT_TRUE(sink.reportProgress(4, 4));
}

}  // namespace

}  // namespace JobTestUnit
