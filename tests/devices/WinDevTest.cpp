/*
 * Tests how WinDev picks, per operation, which of four implementations answers a request, using
 * scripted implementations made by a factory the facade is given. The first call of an operation
 * asks the implementations in order until one gives an answer other than not-supported or
 * not-implemented; later calls go straight to that one. The tests also check what is returned when
 * none answers, how closing and reopening the device handle works, and that choices survive it.
 * Each implementation counts its calls in a map owned by the test's Facade, which the tests then
 * read.
 */
#include "devices/WinDev.h"

#include "support/MachineFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace WinDevTestUnit {  // the unit's own names: test binaries are unity builds

using WinDev::WinDevImplementation;

namespace {

// An implementation whose answers are scripted per operation; it counts the calls it gets and
// writes its own index into buffers so that tests see who delivered.
class ScriptedImplementation : public WinDevImplementation {
public:
    // calls and releases refer to counters owned by the Facade, so all four implementations write
    // into the same map and integer.
    ScriptedImplementation(int index, const std::string& path, WinDev::WinDevHandleProvider* provider,
                           std::map<std::string, std::vector<Result>> script, std::map<std::string, int>& calls,
                           int& releases)
        : WinDevImplementation(path, provider), m_index(index), m_script(std::move(script)), m_calls(calls),
          m_releases(releases)
    {
    }

    void releaseHandle() override { ++m_releases; }
    Result identify(u8* out) override
    {
        // Opening the handle here gives the close-handle test a device handle that it can then see
        // released and reopened.
        getHandle();
        out[0] = static_cast<u8>(m_index);
        return answer("identify");
    }
    Result readSMARTData(u8* out) override
    {
        out[0] = static_cast<u8>(m_index);
        return answer("readSMARTData");
    }
    Result setCacheInformation(bool on) override { return answer(on ? "setCache(on)" : "setCache(off)"); }
    Result getIdentity(WinDev::DeviceIdentity& out) override
    {
        out.model = std::to_string(m_index);
        return answer("getIdentity");
    }

private:
    // The next scripted answer; the last one repeats; an operation without script is not
    // implemented.
    Result answer(const std::string& operation)
    {
        // Both setCache variants count under one "i:setCache" key, so one count covers on and off.
        // The script lookup below uses the full operation name, so each value gets its own
        // answers.
        std::string key = std::to_string(m_index) + ":" + (operation.rfind("setCache", 0) == 0 ? "setCache" : operation);
        int n = m_calls[key]++;
        auto it = m_script.find(operation);
        if (it == m_script.end() || it->second.empty())
            return resNotImplemented;
        // The call count is clamped to the last script entry: with {resTimeout, resTimeout}, a
        // third call (n = 2) returns element 1.
        return it->second[std::min<size_t>(static_cast<size_t>(n), it->second.size() - 1)];
    }

    int m_index;
    std::map<std::string, std::vector<Result>> m_script;
    std::map<std::string, int>& m_calls;
    int& m_releases;
};

// calls and releases are declared before windev, so they exist before the factory can run and are
// destroyed after windev. Every script list needs an entry for each index the factory is asked
// for, because scripts is indexed without a bounds check.
struct Facade {
    explicit Facade(std::vector<std::map<std::string, std::vector<Result>>> scripts, const std::string& path = "/dev/none")
        : windev(path, [this, scripts](int index, const std::string& p, WinDev::WinDevHandleProvider* provider) {
              return std::make_unique<ScriptedImplementation>(index, p, provider, scripts[static_cast<size_t>(index)],
                                                              calls, releases);
          })
    {
    }
    std::map<std::string, int> calls;
    int releases = 0;
    WinDev::WinDev windev;
};

}  // namespace

struct ChoiceCase {
    const char* name;
    std::vector<std::map<std::string, std::vector<Result>>> scripts;
    Result first;
    Result second;
    int deliveredBy;  // the index written into the buffer by the last call, -1 for none
    // The expected counts under "i:readSMARTData" after both calls; an index that is absent must
    // have been called zero times.
    std::map<std::string, int> calls;
};

void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChoiceRule : public ::testing::TestWithParam<ChoiceCase> {};

// Two readSMARTData calls: the first asks in order until a real answer, the second goes
// straight to the one that gave it.
TEST_P(ChoiceRule, FirstRealAnswerIsKept)
{
    const ChoiceCase& c = GetParam();
    Facade f(c.scripts);
    u8 buffer[512] = {0xEE};
    EXPECT_EQ(f.windev.readSMARTData(buffer), c.first);
    // Only the first byte is reset, so the check below shows which implementation wrote during the
    // second call, and 0xEE shows that none did.
    buffer[0] = 0xEE;
    EXPECT_EQ(f.windev.readSMARTData(buffer), c.second);
    EXPECT_EQ(buffer[0], c.deliveredBy < 0 ? 0xEE : c.deliveredBy);
    // All four indices are checked, so an implementation missing from the expected map fails the
    // test if it was asked.
    for (int i = 0; i < 4; ++i) {
        std::string key = std::to_string(i) + ":readSMARTData";
        int expected = c.calls.count(key) ? c.calls.at(key) : 0;
        EXPECT_EQ(f.calls[key], expected) << key;
    }
}

// In nobody_answers, the first call asks all four once. The second call asks none and returns
// resNotSupported, as the counts of 1 show.
INSTANTIATE_TEST_SUITE_P(
    WinDev, ChoiceRule,
    ::testing::Values(
        ChoiceCase{"first_answers", {{{"readSMARTData", {resOK}}}, {}, {}, {}}, resOK, resOK, 0, {{"0:readSMARTData", 2}}},
        ChoiceCase{"not_supported_moves_on",
                   {{{"readSMARTData", {resNotSupported}}}, {{"readSMARTData", {resOK}}}, {}, {}},
                   resOK,
                   resOK,
                   1,
                   {{"0:readSMARTData", 1}, {"1:readSMARTData", 2}}},
        ChoiceCase{"real_error_is_kept",
                   {{{"readSMARTData", {resTimeout, resTimeout}}}, {{"readSMARTData", {resOK}}}, {}, {}},
                   resTimeout,
                   resTimeout,
                   0,
                   {{"0:readSMARTData", 2}}},
        ChoiceCase{"kept_one_later_unsupported_is_returned",
                   {{}, {}, {{"readSMARTData", {resOK, resNotSupported}}}, {{"readSMARTData", {resOK}}}},
                   resOK,
                   resNotSupported,
                   2,
                   {{"0:readSMARTData", 1}, {"1:readSMARTData", 1}, {"2:readSMARTData", 2}}},
        ChoiceCase{"nobody_answers",
                   {{}, {{"readSMARTData", {resNotSupported}}}, {}, {}},
                   resNotSupported,
                   resNotSupported,
                   -1,
                   {{"0:readSMARTData", 1}, {"1:readSMARTData", 1}, {"2:readSMARTData", 1}, {"3:readSMARTData", 1}}}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(WinDev, ChoicesAreKeptPerOperation)
{
    Facade f({{{"readSMARTData", {resOK}}}, {}, {{"getIdentity", {resOK}}}, {}});
    u8 buffer[512] = {};
    WinDev::DeviceIdentity identity;
    EXPECT_EQ(f.windev.getIdentity(identity), resOK);
    EXPECT_EQ(identity.model, "2");
    EXPECT_EQ(f.windev.readSMARTData(buffer), resOK);
    EXPECT_EQ(buffer[0], 0);
    // The test expects slot 0 to hold getIdentity's choice (2), slot 5 readSMARTData's choice (0),
    // and slot 3 kNotTried because that operation was never requested.
    EXPECT_EQ(f.windev.getChoice(0), 2);
    EXPECT_EQ(f.windev.getChoice(5), 0);
    EXPECT_EQ(f.windev.getChoice(3), WinDev::WinDev::kNotTried);
}

TEST(WinDev, ASetOperationWithAnotherValueGoesToTheKeptImplementation)
{
    // setCache(true) picks index 2 because 0 and 1 have no script. The call with false then goes
    // to index 2 and returns its resIOError, and index 3 is never asked.
    Facade f({{}, {}, {{"setCache(on)", {resOK}}, {"setCache(off)", {resIOError}}}, {}});
    EXPECT_EQ(f.windev.setCacheInformation(true), resOK);
    EXPECT_EQ(f.windev.setCacheInformation(false), resIOError);
    EXPECT_EQ(f.calls["2:setCache"], 2);
    EXPECT_EQ(f.calls["3:setCache"], 0);
}

TEST(WinDev, ReservedOperationIsNeverAnswered)
{
    // No factory is given here, and the test expects resNotSupported both times and kNobody
    // recorded for slot 7.
    WinDev::WinDev windev("/dev/veldrin/absent");
    EXPECT_EQ(windev.reservedOperation(1, 2), resNotSupported);
    EXPECT_EQ(windev.getChoice(7), WinDev::WinDev::kNobody);
    EXPECT_EQ(windev.reservedOperation(1, 2), resNotSupported);
}

// After closeHandle the implementations let go first, the device opens again on the next
// request, and the operation still goes straight to its kept implementation.
TEST(WinDev, CloseHandleKeepsTheChoicesAndReopens)
{
    TestSupport::MachineFixture machine("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"1M\"/>");
    Facade f({{}, {{"identify", {resOK}}}, {}, {}}, "/dev/veldrin/sda");
    u8 buffer[512] = {};
    EXPECT_EQ(f.windev.identify(buffer), resOK);
    Platform::DeviceHandle first = f.windev.getHandle();
    ASSERT_NE(first, Platform::kInvalidDeviceHandle);
    f.windev.closeHandle();
    // closeHandle makes each of the four implementations release its handle once.
    EXPECT_EQ(f.releases, 4);
    EXPECT_EQ(f.windev.identify(buffer), resOK);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_NE(f.windev.getHandle(), Platform::kInvalidDeviceHandle);
    EXPECT_EQ(f.calls["0:identify"], 1);
    EXPECT_EQ(f.calls["1:identify"], 2);
}

TEST(WinDev, ADeviceThatCannotBeOpenedIsTriedAgain)
{
    TestSupport::MachineFixture machine("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"1M\"/>");
    // The fixture declares only sda, so opening sdz fails on both calls.
    Facade f({{}, {}, {}, {}}, "/dev/veldrin/sdz");
    EXPECT_EQ(f.windev.getHandle(), Platform::kInvalidDeviceHandle);
    EXPECT_EQ(f.windev.getHandle(), Platform::kInvalidDeviceHandle);
}

}  // namespace WinDevTestUnit
