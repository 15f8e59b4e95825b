// One firmware update that the maker offers, read from a "Firmware" element of the
// firmware offer XML: its version texts, download address, local file name, whether it
// uses the special update process, and the rules that say which drives it applies to. The
// manual form describes a firmware file the user picked by hand for a drive.
//
// The format carries no digest of the image, so nothing here proves that a downloaded file is
// the one the offer meant; only the transport (TLS, verified) protects it.
#pragma once

#include "platform/XmlDocument.h"
#include "firmware/FirmwareOfferRule.h"
#include "runtime/Types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class FirmwareSpec {
public:
    // The largest offer document read. A real one holds a few dozen offers in some tens of
    // KiB; the limit keeps the cost of parsing one (and of matching every rule it can hold
    // against a drive) small, far below the 64 MiB a download may bring.
    static constexpr std::size_t kMaxDocumentBytes = 256 * 1024;

    // Reads an offer document: every "Firmware" element of its first element, keyed by
    // sequence number. False, with the reason logged and offers left as they were, for a
    // document over kMaxDocumentBytes, one that does not parse, an offer that does not load or
    // a sequence number given twice.
    static bool readDocument(const std::string& xml, std::map<i32, std::unique_ptr<FirmwareSpec>>& offers);

    // Empty, to be filled by load.
    FirmwareSpec() = default;
    // The manual form: version and display version "Manual", no address, the file path as the
    // file name, sequence number 1 and one rule for models that begin with the drive's model
    // (taken as literal text, case ignored), any serial and revision.
    FirmwareSpec(const std::string& filePath, const std::string& driveModel);

    // Reads one "Firmware" element; false after logging the first problem (the object is then
    // to be discarded).
    bool load(const XML::TiXmlElement& element);

    // Whether any rule matches the drive.
    bool appliesTo(const std::string& model, const std::string& serial, const std::string& revision,
                   const std::string& configurationId, u64 capacity) const;

    // The offer versions' packing and this program's own version (OfferVersion's, kept here
    // for the offers' callers).
    static bool parseVersion(const std::string& text, u32& version);
    static std::string applicationVersion();

    const std::string& version() const { return m_version; }
    const std::string& url() const { return m_url; }
    const std::string& fileName() const { return m_fileName; }
    const std::string& displayVersion() const { return m_displayVersion; }
    bool updateProcess() const { return m_updateProcess; }
    i32 sequenceNumber() const { return m_sequenceNumber; }
    const std::vector<FirmwareSpecRule>& rules() const { return m_rules; }

private:
    std::string m_version;
    std::string m_url;
    std::string m_fileName;
    std::string m_displayVersion;
    bool m_updateProcess = false;
    i32 m_sequenceNumber = 0;
    std::vector<FirmwareSpecRule> m_rules;
};
