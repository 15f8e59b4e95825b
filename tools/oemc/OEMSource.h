// The readable source form of an OEM configuration: an XML document whose elements mirror the
// tree. The OEM compiler turns a source into the binary block and a block back into a source.
//
//   <OEM>
//     <Group Name="Settings" Display="optional display name">
//       <String Name="RegistryPath" Value="HKCU\SOFTWARE\..."/>
//       <Bool Name="DebugLogDefault" Value="false"/>
//       <Int32 .../> <Int64 .../> <Float .../> <Double .../>
//       <List Name="Mode" Selected="1"><Entry Value="a"/><Entry Value="b"/></List>
//       <Blob Name="Table" Hex="00ff..."/>   or   <Blob Name="Table" File="relative/path"/>
//     </Group>
//   </OEM>
//
// Values precede child groups in the block, whatever their order in the source.
#pragma once

#include "framework/OEMGroup.h"

#include <string>

namespace OEMSource {

// Builds the tree from source text. baseFolder resolves Blob File paths. On failure the
// message says what and where.
bool parse(const std::string& text, const std::string& baseFolder, OEM::Group& root, std::string& error);

// The source text of a tree (blobs as hexadecimal). Parsing it gives the same tree back; a tree
// that could not be written so (a text that is not UTF-8, a name that parse refuses, groups
// nested deeper than a source may be) is refused, and error says what and where.
bool format(const OEM::Group& root, std::string& text, std::string& error);

// A C++ unit that defines the block as OEM::kOEMBlock and OEM::kOEMBlockSize.
std::string formatCppArray(const std::string& block, const std::string& sourceName);

}  // namespace OEMSource
