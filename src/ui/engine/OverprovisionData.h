// The edition's table of factory over-provisioning: for a drive model and the capacity it
// reports (decimal gigabytes), how many gigabytes the drive already keeps back for itself. The
// table is read once from an XML document (OEM "Settings/OverprovisionXML") and asked when the
// over-provisioning page analyses a volume. GUI thread only.
//
//   <Overprovision>
//     <SizeSet Order="10">              sets are tried in ascending Order
//       <Drive Model="^Veldrin"/>       regular expressions, case-insensitive, unanchored
//       <Size Reported="256" Overprovision="18"/>
//     </SizeSet>
//   </Overprovision>
#pragma once

#include "platform/XmlDocument.h"
#include "runtime/Types.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class OverprovisionData {
public:
    // One "SizeSet": its sort key, its model patterns and its (reported GB, over-provisioning
    // GB) pairs, both in document order.
    struct SizeSet {
        i32 order = 0;
        std::vector<std::string> models;
        std::vector<std::pair<i32, i32>> sizes;
    };

    OverprovisionData() = default;
    ~OverprovisionData() { clear(); }
    OverprovisionData(const OverprovisionData&) = delete;
    OverprovisionData& operator=(const OverprovisionData&) = delete;

    // Replaces the table with the sets under the root element. On failure (a required attribute
    // missing, logged) the table keeps what it held.
    bool load(const XML::TiXmlElement& root);
    // Over-provisioning in GB of a drive of that model reporting that many GB; 0 when no set
    // answers.
    u32 lookup(const std::string& model, i32 reportedGB) const;
    void clear();

    // The sets in ascending Order.
    const std::vector<std::unique_ptr<SizeSet>>& sets() const { return m_sets; }

    // A drive's reported capacity in whole decimal gigabytes, rounded half up.
    static i32 reportedGB(u64 bytes) { return static_cast<i32>((bytes + 500000000ull) / 1000000000ull); }

private:
    std::vector<std::unique_ptr<SizeSet>> m_sets;
};
