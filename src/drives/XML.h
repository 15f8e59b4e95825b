// The XML reader as the suite names it: TinyXML's document classes under the namespace XML.
//
// Debian's TinyXML declares its classes in the global namespace (and builds them with STL
// support, which its header switches on); these aliases let the suite's code say
// XML::TiXmlElement as everywhere else in the program.
#pragma once

#include <tinyxml.h>

namespace XML {

using TiXmlAttribute = ::TiXmlAttribute;
using TiXmlDocument = ::TiXmlDocument;
using TiXmlElement = ::TiXmlElement;
using TiXmlNode = ::TiXmlNode;

}  // namespace XML
