// Page 1 of the main window: the active drive's identity and a health summary in eleven rows of
// prefix and value. The values are translations of the page's keys with the drive's
// variables, so the language file decides their wording; the page picks the keys and supplies
// the variables. The SMART counters are read again at most once a minute.
#pragma once

#include "devices/DeviceModel.h"
#include "runtime/TextVariables.h"
#include "runtime/Timestamp.h"
#include "ui/TrovikPanel.h"

#include <array>
#include <string>

class SMARTDevice;
class TrovikDevice;
class wxStaticText;

class PanelDriveInfo : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelDriveInfo);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kPageId = 10900;
    static constexpr i64 kRefreshSeconds = 60;

    enum Row : int {
        rowModel,
        rowSerial,
        rowFirmware,
        rowLocation,
        rowSize,
        rowATAVersion,
        rowFeatures,
        rowTemperature,
        rowTotalWrites,
        rowPowerOnHours,
        rowSSDLifetime,
        rowCount
    };

    PanelDriveInfo();
    PanelDriveInfo(wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    bool Create(wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onActiveDeviceChanged() override;
    void onTimer() override;

    // Header and every value from the active drive.
    void updateValues();

    // The variables the values are translated with: the drive's properties, then the IDENTIFY
    // figures (each only where the property list has no such name).
    static void driveVariables(TrovikDevice& device, Utils::TextVariables& variables);
    // The IDENTIFY figures from the drive's 256 IDENTIFY words, or from none (null) with the
    // block size the drive reports: "LBASectors", "SectorSize" and the two parts of the World
    // Wide Name, "WorldWideName_OUI" (the NAA nibble and the 24-bit OUI) and
    // "WorldWideName_UniqueID" (36 bits).
    static void identifyVariables(const u16* words, u32 blockSize, Utils::TextVariables& variables);
    // The remaining-life variables of an estimate in seconds: the seconds, and the whole years,
    // months (of 30 days) and days they make.
    static void remainingLifeVariables(i64 seconds, Utils::TextVariables& variables);
    // The bus as a user names it ("SATA", "USB", "NVMe" …): the storage descriptor's bus when
    // it names one, else the enumerator's, where an ATA drive whose IDENTIFY words carry SATA
    // capabilities (word 76) is SATA. Empty when none of them knows. words may be null.
    static std::string busName(u32 storageBusType, Devices::EBusType bus, const u16* words);
    // The drive has a World Wide Name: IDENTIFY words 108-111 are neither all clear nor all set.
    static bool hasWorldWideName(const u16* words);
    // The lowest and highest temperature are reported: a highest above 0 and not below the lowest.
    static bool temperatureRangeReported(int lowest, int highest);
    // Bytes as decimal gigabytes: one decimal below 100 GB, whole ones from there.
    static std::string decimalGB(u64 bytes);
    // The bytes the host wrote by the drive's SMART counters, -1 when none counts them.
    static i64 bytesWritten(SMARTDevice& smart, u32 blockSize);

    wxStaticText* header() const { return m_header; }
    wxStaticText* prefix(Row row) const { return m_prefixes[row]; }
    wxStaticText* value(Row row) const { return m_values[row]; }
    u64 lastRefresh() const { return m_lastRefresh.value(); }

private:
    void createControls();
    // The four health rows (temperature, writes, power-on hours, lifetime).
    void updateHealthRows(TrovikDevice& device, const Utils::TextVariables& variables);
    void setValue(Row row, const std::u16string& text);
    static u64 now();

    wxStaticText* m_header = nullptr;
    std::array<wxStaticText*, rowCount> m_prefixes{};
    std::array<wxStaticText*, rowCount> m_values{};
    Utils::Timestamp m_lastRefresh{0};
};
