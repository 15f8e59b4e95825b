/*
 * Placeholder bodies: load accepts any element, and lookup always returns zero.
 */
#include "ui/OverprovisionData.h"

bool OverprovisionData::load(const XML::TiXmlElement&) { return true; }

u64 OverprovisionData::lookup(const std::string&, u64) const { return 0; }
