// The two download dialogs against a loopback HTTP server: the offer document (changed and
// stored, unchanged, refused, 404, no length, cancelled, the close box vetoed while it runs) and
// the firmware image (bytes equal, an existing file replaced, and 404, an empty body or a body
// cut short each leaving no file and keeping an earlier one). These cases need windows: the
// binary runs them again under a virtual display (FirmwareWindowsRun, which runs every firmware
// window's cases).
#include "FirmwareTestSupport.h"

#include "framework/Group.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempRoot.h"
#include "ui/TrovikFetchFirmware.h"
#include "ui/TrovikFetchFirmwareOffer.h"

#include <wx/button.h>

#include <filesystem>
#include <fstream>

namespace FirmwareFetchTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using FirmwareTest::Manager;
namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

class FetchDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_manager.start();
        ASSERT_TRUE(m_manager.fatalErrors.empty());
    }

    // The offer download of that path; runs the action once the dialog is shown.
    bool fetchOffers(const std::string& path, const std::function<void(TrovikFetchFirmwareSpec*)>& action = nullptr)
    {
        OEM::Group& settings = m_manager.oem().group("Settings");
        settings.removeValue("FirmwareSpecURL");
        settings.addValue("FirmwareSpecURL", OEM::Variant(m_server.url(path)));
        auto* dialog = new TrovikFetchFirmwareSpec(nullptr, wxID_ANY, "TrovikFetchFirmwareSpec");
        if (action)
            dialog->CallAfter([dialog, action] { action(dialog); });
        const bool fetched = dialog->fetch();
        m_progress = dialog->progress();
        dialog->Destroy();
        return fetched;
    }

    bool fetchImage(FirmwareSpec& offer, const std::function<void(TrovikFetchFirmware*)>& action = nullptr)
    {
        auto* dialog = new TrovikFetchFirmware(nullptr, wxID_ANY, "TrovikFetchFirmware");
        if (action)
            dialog->CallAfter([dialog, action] { action(dialog); });
        const bool fetched = dialog->fetch(nullptr, &offer);
        dialog->Destroy();
        return fetched;
    }

    std::string setting(const std::string& name) { return m_manager.getStringSetting(name, "<none>"); }

    TestSupport::TempRoot m_root{"ui"};
    Manager m_manager;
    TestSupport::LoopbackHttpServer m_server;
    int m_progress = -1;
};

const std::string kOffers = "<FirmwareUpdates>" + FirmwareTest::offerXml("F2", 2, "http://127.0.0.1:1/f2.bin") +
                            "</FirmwareUpdates>";
const std::string kOtherOffers = "<FirmwareUpdates>" + FirmwareTest::offerXml("F3", 3, "http://127.0.0.1:1/f3.bin") +
                                 FirmwareTest::offerXml("F4", 4, "http://127.0.0.1:1/f4.bin") + "</FirmwareUpdates>";

TEST_F(FetchDialogs, OfferDocumentIsStoredWhenChangedAndEveryGoodCheckKeepsItsTime)
{
    NEEDS_DISPLAY();
    m_server.serve("/offers.xml", kOffers);
    m_server.serve("/unannounced.xml", TestSupport::LoopbackHttpServer::Served{kOtherOffers, false});
    m_server.serve("/broken.xml", "<FirmwareUpdates><Firmware Version=\"1\"/></FirmwareUpdates>");

    // Changed: the manager parses and keeps it, and the time of the check is stored.
    EXPECT_TRUE(fetchOffers("/offers.xml", [](TrovikFetchFirmwareSpec* d) {
        FirmwareTest::screenshot(d, "firmware-fetch-offers");
    }));
    EXPECT_TRUE(m_manager.said("was updated")) << m_manager.lastMessage();
    EXPECT_EQ(setting("UpdateData"), kOffers);
    ASSERT_EQ(m_manager.firmwareSpecs().size(), 1u);
    EXPECT_EQ(m_manager.firmwareSpecs().begin()->second->version(), "F2");
    ASSERT_TRUE(m_manager.hasIntegerSetting("LastUpdateCheck"));

    // Unchanged: the message says so, the time is stored again, the offers stay.
    m_manager.settings()->getValue("LastUpdateCheck")->setInteger(7);
    EXPECT_TRUE(fetchOffers("/offers.xml"));
    EXPECT_TRUE(m_manager.said("has not changed")) << m_manager.lastMessage();
    EXPECT_NE(m_manager.getIntegerSetting("LastUpdateCheck", 7), 7);

    // A document without a length: progress stays unknown until the end, then 100.
    EXPECT_TRUE(fetchOffers("/unannounced.xml"));
    EXPECT_EQ(m_progress, 100);
    EXPECT_EQ(setting("UpdateData"), kOtherOffers);
    EXPECT_EQ(m_manager.firmwareSpecs().size(), 2u);

    // Refused by the manager: nothing stored, the old offers stay.
    m_manager.settings()->getValue("LastUpdateCheck")->setInteger(7);
    EXPECT_FALSE(fetchOffers("/broken.xml"));
    EXPECT_TRUE(m_manager.said("is not valid")) << m_manager.lastMessage();
    EXPECT_EQ(setting("UpdateData"), kOtherOffers);
    EXPECT_EQ(m_manager.getIntegerSetting("LastUpdateCheck", 0), 7);
}

TEST_F(FetchDialogs, OfferDownloadFailsOn404OnCancelAndAfterTheVetoedCloseBox)
{
    NEEDS_DISPLAY();
    EXPECT_FALSE(fetchOffers("/missing.xml"));
    EXPECT_TRUE(m_manager.said("(error 0, status 404)")) << m_manager.lastMessage();

    EXPECT_FALSE(fetchOffers("/hold/cancel", [](TrovikFetchFirmwareSpec* d) { FirmwareTest::press(d, 10502); }));
    EXPECT_TRUE(m_manager.said("(error 0, status 0)")) << m_manager.lastMessage();

    // The close box while the request runs is vetoed; the dialog ends once the cancelled
    // request has come back.
    bool closed = true;
    bool stillOpen = false;
    EXPECT_FALSE(fetchOffers("/hold/close", [&](TrovikFetchFirmwareSpec* d) {
        closed = d->Close();
        stillOpen = d->IsModal() && d->requestRunning();
    }));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(m_manager.messages.size(), 3u);
    EXPECT_TRUE(m_manager.said("(error 0, status 0)"));
    EXPECT_FALSE(m_manager.hasStringSetting("UpdateData"));
    EXPECT_FALSE(m_manager.hasIntegerSetting("LastUpdateCheck"));
    m_server.release("cancel");
    m_server.release("close");
}

TEST_F(FetchDialogs, ImageIsWrittenWholeOrNotAtAllAndAnEarlierOneSurvivesAFailure)
{
    NEEDS_DISPLAY();
    const std::string image = TestSupport::bodyBytes(300000);
    m_server.serve("/fw/good.bin", image);
    m_server.serve("/fw/empty.bin", "");
    m_server.serve("/fw/short.bin", TestSupport::LoopbackHttpServer::Served{image.substr(0, 1000), true, 300000});
    const std::string folder = m_manager.appUserDataPath();
    auto offerFor = [this](const std::string& path) {
        return FirmwareTest::offer(FirmwareTest::offerXml("F9", 9, m_server.url(path)));
    };
    auto leftovers = [&folder] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            n += entry.path().filename().string().find(".part") != std::string::npos;
        return n;
    };

    // Written whole, under the offer's file name; an existing file of that name is replaced.
    auto good = offerFor("/fw/good.bin");
    const std::string target = TrovikFetchFirmware::targetPath(*good);
    EXPECT_EQ(target, folder + "/00000009_good.bin");
    writeFile(target, "an older download");
    EXPECT_TRUE(fetchImage(*good, [](TrovikFetchFirmware* d) { FirmwareTest::screenshot(d, "firmware-fetch-image"); }));
    EXPECT_EQ(TestSupport::readWholeFile(target), image);
    EXPECT_TRUE(m_manager.said(target)) << m_manager.lastMessage();
    EXPECT_TRUE(m_manager.firmwareFileExists(good.get()));

    struct Case {
        const char* path;
        const char* says;
    };
    const Case failures[] = {
        {"/fw/missing.bin", "the server refused it (error 0, status 404)"},
        {"/fw/empty.bin", "did not arrive whole (error 0, status 200)"},
        {"/fw/short.bin", "could not be downloaded: the file did not arrive whole"},
    };
    for (const Case& c : failures) {
        auto failing = offerFor(c.path);
        const std::string path = TrovikFetchFirmware::targetPath(*failing);
        // No earlier file: none afterwards.
        EXPECT_FALSE(fetchImage(*failing)) << c.path;
        EXPECT_TRUE(m_manager.said(c.says)) << c.path << ": " << m_manager.lastMessage();
        EXPECT_FALSE(fs::exists(path)) << c.path;
        // An earlier file stays as it was.
        writeFile(path, "earlier");
        EXPECT_FALSE(fetchImage(*failing)) << c.path;
        EXPECT_EQ(TestSupport::readWholeFile(path), "earlier") << c.path;
        EXPECT_EQ(leftovers(), 0) << c.path;
    }
}

// The offer document is read only up to its own limit, so its download stops there while it
// streams (a larger one used to be fetched whole and refused afterwards); an image whose server
// trickles ends at the total time limit (shortened here) and says so.
TEST_F(FetchDialogs, DownloadsStopAtTheirSizeAndTimeLimitsAndSayWhy)
{
    NEEDS_DISPLAY();
    EXPECT_FALSE(fetchOffers("/unannounced/300000"));
    EXPECT_TRUE(m_manager.said("the file is larger than allowed")) << m_manager.lastMessage();
    EXPECT_FALSE(m_manager.hasStringSetting("UpdateData"));

    auto offer = FirmwareTest::offer(FirmwareTest::offerXml("F8", 8, m_server.url("/trickle")));
    auto* dialog = new TrovikFetchFirmware(nullptr, wxID_ANY, "TrovikFetchFirmware");
    dialog->fetcher().setTotalTimeout(2);
    EXPECT_FALSE(dialog->fetch(nullptr, offer.get()));
    dialog->Destroy();
    EXPECT_TRUE(m_manager.said("sent too little in the time allowed")) << m_manager.lastMessage();
    EXPECT_FALSE(fs::exists(TrovikFetchFirmware::targetPath(*offer)));
}

// Runs every firmware window's cases in this binary again, under a virtual display. The update
// medium's cases are named UpdateMedium.*.
TEST(FirmwareWindowsRun, UnderAVirtualDisplay)
{
    UITest::runUnderDisplay("FetchDialogs.*:SelectFirmwareDisplay.*:UpdateMedium.*:PanelFirmwareDisplay.*");
}

}  // namespace

}  // namespace FirmwareFetchTestUnit
