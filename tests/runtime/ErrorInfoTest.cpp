// The cause record that goes up beside a result: its log line and the reason a page shows,
// with the parts that are missing left out; and a job that publishes it with its result.
#include "platform/Errors.h"
#include "runtime/ErrorInfo.h"
#include "runtime/ErrorMap.h"
#include "runtime/Job.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ErrorInfoTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

Utils::ErrorInfo record(Result result, i32 osError, std::optional<Utils::SenseCode> sense, std::string what,
                        std::string detail)
{
    Utils::ErrorInfo info;
    info.result = result;
    info.osError = osError;
    info.sense = sense;
    info.what = std::move(what);
    info.detail = std::move(detail);
    return info;
}

TEST(ErrorInfo, TheLogLineAndTheReasonLeaveOutWhatIsMissing)
{
    const std::string ioText = Utils::osErrorText(Platform::ERROR_IO_DEVICE);
    ASSERT_FALSE(ioText.empty());
    struct Case {
        const char* name;
        Utils::ErrorInfo info;
        std::string line;
        std::string reason;
    } cases[] = {
        {"nothing failed", {}, "no error", ""},
        {"an OS error", Utils::ErrorInfo::fromOSError(Platform::ERROR_IO_DEVICE, "write of block 8 of /dev/sda"),
         "write of block 8 of /dev/sda: resIOError, OS error 1117 (" + ioText + ")", ioText},
        {"a sense without an OS error", record(resIOError, 0, Utils::SenseCode{0xB, 0x00, 0x1D}, "SMART READ DATA", ""),
         "SMART READ DATA: resIOError, sense B/00/1D", "sense B/00/1D"},
        {"a helper's account wins the reason",
         record(resUnhandledOSError, Platform::ERROR_SHARING_VIOLATION, std::nullopt, "snapshot of /mnt/c/",
                "[/mnt/c/] freeze: busy Open for writing: /mnt/c/log.txt"),
         "snapshot of /mnt/c/: resUnhandledOSError, OS error 32 (" + Utils::osErrorText(32) +
             "): [/mnt/c/] freeze: busy Open for writing: /mnt/c/log.txt",
         "[/mnt/c/] freeze: busy Open for writing: /mnt/c/log.txt"},
        {"a bare result", Utils::ErrorInfo::fromResult(resLockFailed, ""), "resLockFailed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utils::describeError(c.info), c.line);
        std::ostringstream os;
        os << c.info;
        EXPECT_EQ(os.str(), c.line);
        EXPECT_EQ(Utils::errorReason(c.info), c.reason);
    }
}

// A worker that fails with a cause, then runs again and ends with another result.
class FailingJob : public Threads::Job<int> {
public:
    ~FailingJob() override { cancelAndJoin(); }
    Result next = resOK;

protected:
    int run() override
    {
        if (next == resIOError)
            setFailure(Utils::ErrorInfo::fromOSError(Platform::ERROR_IO_DEVICE, "write"));
        else
            setResult(next);
        return 0;
    }
};

TEST(ErrorInfo, AJobPublishesTheCauseWithTheResultItExplains)
{
    FailingJob job;
    job.next = resIOError;
    ASSERT_TRUE(job.start());
    job.join();
    EXPECT_EQ(job.result(), resIOError);
    EXPECT_EQ(job.status().cause.osError, Platform::ERROR_IO_DEVICE);
    EXPECT_EQ(job.cause().what, "write");

    // A later result that the cause does not explain takes it away.
    job.next = resCancelled;
    ASSERT_TRUE(job.start());
    job.join();
    EXPECT_EQ(job.result(), resCancelled);
    EXPECT_FALSE(job.cause().failed());
}

}  // namespace

}  // namespace ErrorInfoTestUnit
