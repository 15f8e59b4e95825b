/*
 * Decodes SCSI sense data in fixed (0x70/0x71) and descriptor (0x72/0x73) format into the sense
 * key, ASC/ASCQ, sense-key specific bytes and ATA return registers. The constructor copies the
 * bytes and calls parse, which dispatches on the response code; descriptor parsing walks the
 * descriptors by their length bytes. takeFixedATAReturn reads registers out of fixed sense only
 * when a caller asks. The free functions turn sense into hex dumps, names and sentences for logs
 * and users.
 */
#include "devices/SCSISense.h"

#include "runtime/Log.h"

#include <cstdio>
#include <ostream>
#include <sstream>

namespace DevOp {

SCSISense::SCSISense(u32 scsiStatus, const u8* bytes, u32 length) : m_scsiStatus(scsiStatus)
{
    // Null or zero-length sense is stored empty and not parsed.
    if (bytes && length) {
        m_bytes.assign(bytes, bytes + length);
        parse();
    }
}

void SCSISense::parse()
{
    // Set first; an unknown response code or too-short sense resets it. Empty bytes count as
    // decoded.
    m_decoded = true;
    if (m_bytes.empty())
        return;
    // Bit 7, the valid bit, is masked off, so 0xF0 dispatches as 0x70.
    switch (m_bytes[0] & 0x7F) {
    case 0x70:
        parseFixed();
        break;
    case 0x71:
        m_deferred = true;
        parseFixed();
        break;
    case 0x72:
        parseDescriptors();
        break;
    case 0x73:
        m_deferred = true;
        parseDescriptors();
        break;
    default:
        m_decoded = false;
        break;
    }
}

void SCSISense::parseFixed()
{
    const std::vector<u8>& b = m_bytes;
    u32 length = static_cast<u32>(b.size());
    // 18 bytes are needed because the sense-key specific bytes sit at 15 to 17.
    if (length < 18) {
        m_decoded = false;
        LOG_ERROR << "Fixed sense data too short: " << length << " bytes";
        return;
    }
    m_responseCode = b[0] & 0x7F;
    m_valid = b[0] & 0x80;
    m_senseKey = b[2] & 0x0F;
    m_filemark = b[2] & 0x80;
    m_endOfMedium = b[2] & 0x40;
    m_incorrectLength = b[2] & 0x20;
    m_asc = b[12];
    m_ascq = b[13];
    m_additionalLength = b[7];
    m_sksv = b[15] & 0x80;
    m_senseKeySpecific[0] = b[15] & 0x7F;
    m_senseKeySpecific[1] = b[16];
    m_senseKeySpecific[2] = b[17];
    if (m_additionalLength == 0)
        return;
    // A shortfall is only logged; the bytes present from 18 on are still kept.
    if (length < m_additionalLength + 8)
        LOG_ERROR << "Sense data too short, expected " << (m_additionalLength + 8) << ", provided " << length;
    if (length >= 19)
        m_additionalBytes.assign(b.begin() + 18, b.end());
}

void SCSISense::parseDescriptors()
{
    const std::vector<u8>& b = m_bytes;
    u32 length = static_cast<u32>(b.size());
    if (length < 8) {
        m_decoded = false;
        LOG_ERROR << "Descriptor sense data too short: " << length << " bytes";
        return;
    }
    m_responseCode = b[0] & 0x7F;
    m_senseKey = b[1] & 0x0F;
    m_asc = b[2];
    m_ascq = b[3];
    m_additionalLength = b[7];
    // Here the descriptors are not walked, but the key, ASC and ASCQ are kept and m_decoded stays
    // true.
    if (length < m_additionalLength + 8) {
        LOG_ERROR << "Additional sense data too short:" << m_additionalLength << " expected, " << (length - 8)
                  << " provided";
        return;
    }
    u32 position = 8;
    // Descriptors start at byte 8, and each step adds its size byte plus 2. A descriptor at 8 with
    // size 12 puts the next at 22.
    while (position < length) {
        if (!parseDescriptor(position))
            break;
        position += b[position + 1] + 2u;
    }
}

bool SCSISense::parseDescriptor(u32 position)
{
    const std::vector<u8>& b = m_bytes;
    u32 length = static_cast<u32>(b.size());
    // Both the type byte and the size byte must be present.
    if (position + 1 >= length)
        return false;
    u8 type = b[position];
    u8 size = b[position + 1];
    // A descriptor running past the end stops the walk.
    if (position + size + 2 > length) {
        LOG_ERROR << "Sense data at " << position << " indicates " << static_cast<int>(size) << " expected bytes, only "
                  << (length - position - 2) << " available";
        return false;
    }
    if (type == 0x02) {
        // A sense-key specific descriptor shorter than its 8 bytes has nothing to give.
        if (size >= 6) {
            m_sksv = b[position + 4] & 0x80;
            m_senseKeySpecific[0] = b[position + 4] & 0x7F;
            m_senseKeySpecific[1] = b[position + 5];
            m_senseKeySpecific[2] = b[position + 6];
        }
    } else if (type == 0x09) {
        // The ATA Status Return descriptor, 14 bytes in all. Slots 0 to 6 are error, sector count,
        // LBA low, mid, high, device and status, the same order takeFixedATAReturn fills.
        if (size == 12) {
            const u8* d = &b[position];
            m_ataCurrent[0] = d[3];
            m_ataCurrent[1] = d[5];
            m_ataCurrent[2] = d[7];
            m_ataCurrent[3] = d[9];
            m_ataCurrent[4] = d[11];
            m_ataCurrent[5] = d[12];
            m_ataCurrent[6] = d[13];
            // With the extend bit set, the high-order count and LBA bytes fill previous slots 1 to
            // 4; otherwise those slots are left as they were.
            if (d[2] & 0x01) {
                m_ataPrevious[1] = d[4];
                m_ataPrevious[2] = d[6];
                m_ataPrevious[3] = d[8];
                m_ataPrevious[4] = d[10];
            }
            m_hasATAReturn = true;
        } else {
            LOG_ERROR << "Unexpected length " << static_cast<int>(size) << " of ATA return sense data";
        }
    } else if (type > 0x09) {
        LOG_ERROR << "Unhandled sense data descriptor type " << static_cast<int>(type);
    }
    return true;
}

bool SCSISense::takeFixedATAReturn()
{
    // Only fixed format with 18 or more bytes qualifies, whatever m_decoded says.
    u32 code = m_bytes.empty() ? 0 : (m_bytes[0] & 0x7F);
    if ((code != 0x70 && code != 0x71) || m_bytes.size() < 18)
        return false;
    const std::vector<u8>& b = m_bytes;
    // Information field: error, status, device, sector count; command-specific information:
    // flags, LBA low, mid, high.
    m_ataCurrent[0] = b[3];
    m_ataCurrent[6] = b[4];
    m_ataCurrent[5] = b[5];
    m_ataCurrent[1] = b[6];
    m_ataCurrent[2] = b[9];
    m_ataCurrent[3] = b[10];
    m_ataCurrent[4] = b[11];
    m_hasATAReturn = true;
    return true;
}

void hexBytes(std::ostream& os, const u8* bytes, size_t length)
{
    // Room for two digits and the NUL; bytes are printed separated by single spaces.
    char hex[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", bytes[i]);
        if (i)
            os << ' ';
        os << hex;
    }
}

std::string senseFormatName(u32 responseCode)
{
    switch (responseCode) {
    case 0x70: return "CURRENT FIXED";
    case 0x71: return "DEFERRED FIXED";
    case 0x72: return "CURRENT DESCRIPTOR";
    case 0x73: return "DEFERRED DESCRIPTOR";
    case 0x7F: return "VENDOR SPECIFIC";
    default: return "<UNKNOWN>";
    }
}

std::string senseKeyName(u32 senseKey)
{
    static const char* const names[] = {"NO SENSE",       "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",
                                        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
                                        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
                                        "<UNKNOWN>",      "VOLUME OVERFLOW", "MISCOMPARE"};
    // Keys past the 15 names, and key 12 itself, give "<UNKNOWN>".
    return senseKey < sizeof(names) / sizeof(names[0]) ? names[senseKey] : "<UNKNOWN>";
}

std::string senseInWords(u32 senseKey, u8 asc, u8 ascq)
{
    static const char* const keys[] = {
        "The drive reported no error",
        "The drive recovered from an error",
        "The drive is not ready",
        "The drive could not read or write its medium",
        "The drive reports a hardware fault",
        "The drive refused the request",
        "The drive was reset or its state changed",
        "The drive is write-protected or locked",
        "The drive found an unwritten area",
        "The drive reported a condition of its maker",
        "The drive aborted a copy",
        "The drive aborted the command",
        "The drive reported an unknown condition",
        "The drive's medium is full",
        "The data on the drive did not match",
    };
    struct Code {
        u8 asc;
        u8 ascq;
        const char* text;
    };
    static const Code codes[] = {
        {0x00, 0x1D, "the drive rejected the ATA command"},
        {0x04, 0x00, "the cause is not reported"},
        {0x04, 0x01, "it is becoming ready"},
        {0x04, 0x02, "it needs a start command"},
        {0x04, 0x03, "it needs manual intervention"},
        {0x04, 0x04, "a format is in progress"},
        {0x04, 0x09, "a self-test is in progress"},
        {0x0C, 0x00, "a write failed"},
        {0x0C, 0x02, "a write failed and the block could not be reallocated"},
        {0x11, 0x00, "a block could not be read"},
        {0x1A, 0x00, "the parameter list has the wrong length"},
        {0x20, 0x00, "it does not know the command"},
        {0x21, 0x00, "the block address is out of range"},
        {0x24, 0x00, "a field of the command is invalid"},
        {0x25, 0x00, "the logical unit is not supported"},
        {0x26, 0x00, "a field of the parameter list is invalid"},
        {0x27, 0x00, "it is write-protected"},
        {0x28, 0x00, "its medium may have changed"},
        {0x29, 0x00, "it was powered on or reset"},
        {0x2A, 0x00, "its parameters changed"},
        {0x3A, 0x00, "no medium is present"},
        {0x44, 0x00, "an internal failure occurred"},
        {0x47, 0x00, "a transfer error occurred"},
        {0x47, 0x03, "a transfer error occurred"},
        {0x4E, 0x00, "commands overlapped"},
        {0x5D, 0x00, "it predicts its own failure"},
    };
    // Keys past the table use entry 0x0C. For example, (5, 0x24, 0x00) gives "The drive refused
    // the request: a field of the command is invalid. [5/24/00]".
    std::string text = senseKey < sizeof(keys) / sizeof(keys[0]) ? keys[senseKey] : keys[0x0C];
    // Only the first matching pair is appended; an unlisted pair keeps the key's sentence alone.
    for (const Code& code : codes)
        if (code.asc == asc && code.ascq == ascq) {
            text += std::string(": ") + code.text;
            break;
        }
    char raw[24];
    std::snprintf(raw, sizeof(raw), " [%X/%02X/%02X]", senseKey, asc, ascq);
    return text + "." + raw;
}

void describeSense(std::ostream& os, const SCSISense& sense)
{
    const std::vector<u8>& bytes = sense.getBytes();
    // Undecoded sense, including an unknown response code, is dumped as hex only.
    if (!sense.isDecoded()) {
        os << "Not decoded: ";
        hexBytes(os, bytes.data(), bytes.size());
        return;
    }
    if (bytes.empty()) {
        os << "Empty sense data";
        return;
    }
    // ASC and ASCQ are printed in decimal, while the data bytes are printed in hex.
    os << senseFormatName(sense.getResponseCode()) << " ASC " << static_cast<int>(sense.getASC()) << " ASQ "
       << static_cast<int>(sense.getASCQ()) << " SK " << senseKeyName(sense.getSenseKey()) << " Data: ";
    hexBytes(os, bytes.data(), bytes.size());
}

std::string describeSenseText(const SCSISense& sense)
{
    std::ostringstream os;
    describeSense(os, sense);
    return os.str();
}

}  // namespace DevOp
