/*
 * Maps a page number to a newly allocated page parented to the given window, placed at the default
 * position with a size of 400 x 300. Numbers 1 to 9 each give one page, and any other number gives
 * null, which callers must check.
 */
#include "ui/PageFactory.h"

#include "ui/TrovikPanel.h"
#include "ui/pages/PanelClone.h"
#include "ui/pages/PanelDiag.h"
#include "ui/pages/PanelDriveInfo.h"
#include "ui/pages/PanelOptimize.h"
#include "ui/pages/PanelOverprovision.h"
#include "ui/pages/PanelSettings.h"
#include "ui/pages/PanelSmartData.h"
#include "ui/pages/PanelWipe.h"

namespace TrovikApp {

TrovikPanel* createPage(int page, wxWindow* parent)
{
    const wxSize size(400, 300);
    switch (page) {
    case 1:
        return new PanelDriveInfo(parent, PanelDriveInfo::kPageId, wxDefaultPosition, size);
    case 2:
        return new PanelSmartData(parent, PanelSmartData::kPageId, wxDefaultPosition, size);
    case 3:  // the quick self-test
        return new PanelDiag(1, parent, PanelDiag::kPageId, wxDefaultPosition, size);
    // Same class and id as page 3; only the first constructor argument, 2 instead of 1, tells the
    // two pages apart.
    case 4:  // the extended self-test
        return new PanelDiag(2, parent, PanelDiag::kPageId, wxDefaultPosition, size);
    case 5:
        return new PanelOptimize(parent, PanelOptimize::kPageId, wxDefaultPosition, size);
    // Pages 6 to 9 are made with wxID_ANY, so the toolkit chooses their ids rather than a kPageId
    // constant.
    case 6:
        return new PanelOverprovision(parent, wxID_ANY, wxDefaultPosition, size);
    case 7:
        return new PanelClone(parent, wxID_ANY, wxDefaultPosition, size);
    case 8:
        return new PanelWipe(parent, wxID_ANY, wxDefaultPosition, size);
    case 9:
        return new PanelSettings(parent, wxID_ANY, wxDefaultPosition, size);
    default:
        return nullptr;
    }
}

}  // namespace TrovikApp
