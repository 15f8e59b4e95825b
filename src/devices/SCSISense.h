// Decoded SCSI sense data: fixed and descriptor formats, including the ATA Status Return
// descriptor that carries the task-file registers of a command sent by ATA PASS-THROUGH, and
// the text of sense data for log lines.
#pragma once

#include "base/Types.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace DevOp {

class SCSISense {
public:
    // Empty sense data (counts as decoded).
    SCSISense() = default;
    // Keeps the bytes and decodes them; without bytes the sense is empty and decoded.
    SCSISense(u32 scsiStatus, const u8* bytes, u32 length);

    void parse();
    void parseFixed();
    void parseDescriptors();
    // Reads the descriptor at position; false when reading stops there.
    bool parseDescriptor(u32 position);

    // Fixed-format sense of an ATA PASS-THROUGH command carries the registers in its
    // information and command-specific information fields (no EXTEND high-order bytes beyond
    // what those fields hold). Fills the ATA return registers from them; false when the data is
    // not fixed format or too short.
    bool takeFixedATAReturn();

    const std::vector<u8>& getBytes() const { return m_bytes; }
    u32 getScsiStatus() const { return m_scsiStatus; }
    u32 getResponseCode() const { return m_responseCode; }
    u32 getSenseKey() const { return m_senseKey; }
    u8 getASC() const { return m_asc; }
    u8 getASCQ() const { return m_ascq; }
    bool isDeferred() const { return m_deferred; }
    bool isDecoded() const { return m_decoded; }
    bool isValid() const { return m_valid; }
    bool isFilemark() const { return m_filemark; }
    bool isEndOfMedium() const { return m_endOfMedium; }
    bool isIncorrectLength() const { return m_incorrectLength; }
    u32 getAdditionalLength() const { return m_additionalLength; }
    bool isSKSV() const { return m_sksv; }
    const u8* getSenseKeySpecific() const { return m_senseKeySpecific; }
    const std::vector<u8>& getAdditionalBytes() const { return m_additionalBytes; }
    // Whether ATA return registers were found (descriptor 0x09, or taken from fixed format).
    bool hasATAReturn() const { return m_hasATAReturn; }
    const u8* getATAReturnCurrent() const { return m_ataCurrent; }
    const u8* getATAReturnPrevious() const { return m_ataPrevious; }

private:
    std::vector<u8> m_bytes;
    u32 m_scsiStatus = 0;
    u32 m_responseCode = 0;
    u32 m_senseKey = 0;
    u32 m_reserved = 255;
    u8 m_asc = 0;
    u8 m_ascq = 0;
    bool m_deferred = false;
    bool m_decoded = true;
    bool m_valid = false;
    bool m_filemark = false;
    bool m_endOfMedium = false;
    bool m_incorrectLength = false;
    u32 m_additionalLength = 0;
    bool m_sksv = false;
    u8 m_senseKeySpecific[3] = {};
    std::vector<u8> m_additionalBytes;
    bool m_hasATAReturn = false;
    u8 m_ataCurrent[7] = {};
    u8 m_ataPrevious[7] = {};
};

void describeSense(std::ostream& os, const SCSISense& sense);
std::string describeSenseText(const SCSISense& sense);
void hexBytes(std::ostream& os, const u8* bytes, size_t length);
std::string senseFormatName(u32 responseCode);
std::string senseKeyName(u32 senseKey);
// The sense as a person reads it: what the sense key means and, for the common additional sense
// codes, what went wrong, with the raw code in brackets ("The drive aborted the command: ...
// [B/00/1D]").
std::string senseInWords(u32 senseKey, u8 asc, u8 ascq);

}  // namespace DevOp
