// The over-provisioning size table: how many gigabytes a drive model of a given size should
// keep free. This version holds no entries yet: loading accepts a table element and every
// lookup recommends nothing.
#pragma once

#include "platform/XmlDocument.h"
#include "runtime/Types.h"

#include <string>

class OverprovisionData {
public:
    // True for a table element ("Overprovision"), which this version does not read further.
    bool load(const XML::TiXmlElement& root);
    // Recommended gigabytes for the model at its size in decimal gigabytes; 0 for none.
    u64 lookup(const std::string& model, u64 sizeGB) const;
};
