// Rewrites, in a loaded boot configuration store (BCD hive), the identification of a source
// partition into that of its clone, in every key below a root key (the clone:
// "TEMP_BCD_HIVE\Objects"), the root included, breadth-first:
// - on an MBR target, the partition offset and MBR disk signature of the device descriptions
//   inside the binary "Element" values;
// - on a GPT target, disk and partition GUIDs wherever they occur in any value.
// Each key is taken over (RegKeyAccessProvider) while it is read and written, and given back
// before the next one.
//
// Device description inside an "Element" value (little-endian): partition offset (u64) at 32
// and disk signature (u32) at 56, looked at in values of at least 60 bytes; a nested
// description's offset at 84 and signature at 108, in values of at least 112 bytes.
#pragma once

#include "base/Types.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Guid.h"
#include "runtime/Result.h"

#include <string>
#include <vector>

namespace Clone {

class WindowsBCD {
public:
    // One GUID to replace by another; pairs are tried in list order.
    struct GuidReplacement {
        Utils::Guid from;
        Utils::Guid to;
    };

    explicit WindowsBCD(const std::u16string& rootPath);

    // resOK when at least one description was rewritten, resNotFound when none matched, a
    // mapped OS error when a key could not be taken over, read or written.
    Result replaceMBRPartition(u64 oldOffset, u32 oldSignature, u64 newOffset, u32 newSignature);
    // resOK when at least one GUID was replaced, resNotFound when none, a mapped OS error on
    // failure. A pair whose old GUID is all zero is ignored; after a replacement the scan goes
    // on behind the new GUID. Every visited key is flushed.
    Result replaceGUIDs(const std::vector<GuidReplacement>& replacements);
    // Why the last replace failed where a registry call failed: its error, the call and the
    // key; a record without failure otherwise.
    const Utils::ErrorInfo& cause() const { return m_cause; }

private:
    std::u16string m_rootPath;
    Utils::ErrorInfo m_cause;
};

}  // namespace Clone
