// The ATA and SCSI command codes the suite sends and the emulated drives answer, named once.
//
// The values are the command sets' own; the device layer builds commands with them, the Linux
// backend sends them, and the emulated drive and its SAT bridge decode them.
#pragma once

#include "base/Types.h"

namespace Platform {

// ATA command codes (the command register).
namespace AtaOpcode {
constexpr u8 DATA_SET_MANAGEMENT = 0x06;
constexpr u8 DEVICE_RESET = 0x08;
constexpr u8 READ_SECTORS = 0x20;
constexpr u8 READ_SECTORS_EXT = 0x24;
constexpr u8 READ_DMA_EXT = 0x25;
constexpr u8 READ_MULTIPLE_EXT = 0x29;
constexpr u8 READ_LOG_EXT = 0x2F;
constexpr u8 WRITE_SECTORS = 0x30;
constexpr u8 WRITE_SECTORS_EXT = 0x34;
constexpr u8 WRITE_DMA_EXT = 0x35;
constexpr u8 WRITE_MULTIPLE_EXT = 0x39;
constexpr u8 READ_LOG_DMA_EXT = 0x47;
constexpr u8 EXECUTE_DEVICE_DIAGNOSTIC = 0x90;
constexpr u8 DOWNLOAD_MICROCODE = 0x92;
constexpr u8 DOWNLOAD_MICROCODE_DMA = 0x93;
constexpr u8 IDENTIFY_PACKET_DEVICE = 0xA1;
constexpr u8 SMART = 0xB0;
constexpr u8 WRITE_MULTIPLE = 0xC3;
constexpr u8 READ_MULTIPLE = 0xC4;
constexpr u8 READ_DMA = 0xC8;
constexpr u8 WRITE_DMA = 0xCA;
constexpr u8 IDENTIFY_DEVICE = 0xEC;
constexpr u8 SET_FEATURES = 0xEF;
constexpr u8 SECURITY_ERASE_PREPARE = 0xF3;
constexpr u8 SECURITY_ERASE_UNIT = 0xF4;
}  // namespace AtaOpcode

// SMART subcommands (the features register of a SMART command) and the signature a SMART
// command carries in LBA mid and high; RETURN STATUS answers with the second signature when a
// threshold is exceeded.
namespace SmartFeature {
constexpr u8 READ_DATA = 0xD0;
constexpr u8 READ_THRESHOLDS = 0xD1;
constexpr u8 ATTRIBUTE_AUTOSAVE = 0xD2;
constexpr u8 EXECUTE_OFFLINE_IMMEDIATE = 0xD4;
constexpr u8 READ_LOG = 0xD5;
constexpr u8 WRITE_LOG = 0xD6;
constexpr u8 ENABLE_OPERATIONS = 0xD8;
constexpr u8 DISABLE_OPERATIONS = 0xD9;
constexpr u8 RETURN_STATUS = 0xDA;
constexpr u8 SIGNATURE_MID = 0x4F;
constexpr u8 SIGNATURE_HIGH = 0xC2;
constexpr u8 EXCEEDED_MID = 0xF4;
constexpr u8 EXCEEDED_HIGH = 0x2C;
}  // namespace SmartFeature

// SET FEATURES subcommands.
namespace SetFeature {
constexpr u8 ENABLE_WRITE_CACHE = 0x02;
constexpr u8 DISABLE_WRITE_CACHE = 0x82;
}  // namespace SetFeature

// Positions of the ATA task-file registers in a request's current and previous register
// arrays; the error and status registers share the features and command positions.
enum AtaRegister { rFeatures = 0, rError = 0, rCount = 1, rLow = 2, rMid = 3, rHigh = 4, rDevice = 5, rCommand = 6, rStatus = 6 };

// ATA status and error register bits.
namespace AtaStatus {
constexpr u8 ERR = 0x01;
constexpr u8 DF = 0x20;
constexpr u8 OK = 0x50;     // DRDY | DSC
constexpr u8 ERROR = 0x51;  // DRDY | DSC | ERR
}  // namespace AtaStatus
namespace AtaError {
constexpr u8 ABORT = 0x04;
constexpr u8 ID_NOT_FOUND = 0x10;
constexpr u8 UNCORRECTABLE = 0x40;
}  // namespace AtaError

// SCSI operation codes.
namespace ScsiOpcode {
constexpr u8 TEST_UNIT_READY = 0x00;
constexpr u8 REQUEST_SENSE = 0x03;
constexpr u8 INQUIRY = 0x12;
constexpr u8 MODE_SELECT_10 = 0x55;
constexpr u8 MODE_SENSE_10 = 0x5A;
constexpr u8 READ_CAPACITY_10 = 0x25;
constexpr u8 ATA_PASS_THROUGH_16 = 0x85;
constexpr u8 SERVICE_ACTION_IN_16 = 0x9E;
constexpr u8 ATA_PASS_THROUGH_12 = 0xA1;
constexpr u8 PSEUDO_ATA_PASS_THROUGH = 0xCC;
}  // namespace ScsiOpcode

// SCSI status codes, sense keys and the vital product data pages the suite reads.
namespace ScsiStatus {
constexpr u8 GOOD = 0x00;
constexpr u8 CHECK_CONDITION = 0x02;
}  // namespace ScsiStatus
namespace SenseKey {
constexpr u8 RECOVERED_ERROR = 0x1;
constexpr u8 ILLEGAL_REQUEST = 0x5;
constexpr u8 ABORTED_COMMAND = 0xB;
}  // namespace SenseKey
namespace ScsiPage {
constexpr u8 SUPPORTED_VPD_PAGES = 0x00;
constexpr u8 UNIT_SERIAL_NUMBER = 0x80;
constexpr u8 CACHING = 0x08;
constexpr u8 SERVICE_ACTION_READ_CAPACITY_16 = 0x10;
}  // namespace ScsiPage

}  // namespace Platform
