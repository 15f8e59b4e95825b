#include "ui/TrovikFetchFirmwareOffer.h"

#include "firmware/FirmwareOffer.h"
#include "framework/Group.h"
#include "runtime/Log.h"
#include "runtime/Timestamp.h"
#include "ui/TrovikManagerBase.h"


TrovikFetchFirmwareSpec::TrovikFetchFirmwareSpec(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint&,
                                                 const wxSize& size, long)
    : TrovikFetchFirmwareBase(parent, kWindowId, caption, size, "FetchFirmwareSpecWindow.")
{
    // The document is read only up to its own limit, so the download stops there while it
    // streams instead of bringing the 64 MiB an image may have; a few hundred KiB need no more
    // than two minutes even on a poor line.
    fetcher().setMaxBodySize(FirmwareSpec::kMaxDocumentBytes);
    fetcher().setTotalTimeout(kTotalTimeoutSeconds);
}

bool TrovikFetchFirmwareSpec::fetch()
{
    const std::string url = manager().oem().value("Settings/FirmwareSpecURL").variant().getString();
    return runFetch(url);
}

void TrovikFetchFirmwareSpec::storeCheckTime()
{
    Configuration::Group* settings = manager().settings();
    if (!settings)
        return;
    const u64 seconds = Utils::Timestamp::nowMicroseconds() / 1000000;
    settings->getValue("LastUpdateCheck")->setInteger(static_cast<i32>(static_cast<u32>(seconds)));
}

int TrovikFetchFirmwareSpec::received(Utils::MemoryRandomAccessStream& body)
{
    const std::vector<u8>& bytes = body.data();
    const std::string text(bytes.begin(), bytes.end());
    if (manager().hasStringSetting("UpdateData") && manager().getStringSetting("UpdateData", std::string()) == text) {
        storeCheckTime();
        showMessage("UnchangedFirmwareSpec", "UnchangedFirmwareSpecTitle");
        return wxOK;
    }
    if (!manager().loadFirmwareSpecs(text)) {
        showMessage("InvalidFirmwareSpec", "InvalidFirmwareSpecTitle");
        return wxCANCEL;
    }
    LOG_INFO << "Firmware offers updated";
    storeCheckTime();
    showMessage("UpdatedFirmwareSpec", "UpdatedFirmwareSpecTitle");
    return wxOK;
}
