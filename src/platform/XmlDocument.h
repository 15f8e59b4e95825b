// The one way the suite reads XML text: registry roots, the settings file, machine files,
// language and record files, the SMART definitions and the OEM source all come through here.
//
// TinyXML (2.6, the TiXml… classes) is used as Debian builds it. Before it sees a text, the
// text must be well-formed UTF-8 without zero bytes (Debian's TinyXML steps past the end of
// its input when one of the last bytes starts a multi-byte sequence, and a zero byte would cut
// the text short unnoticed), and its elements must not nest deeper than kMaxXmlDepth (TinyXML
// and the suite's own readers recurse once per level). TinyXML is then handed a copy followed
// by zero bytes, so no sequence it steps over can lead it past the copy.
//
// The TinyXML classes are also named under the namespace XML, as the suite's code names them.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <string>

namespace XML {

using TiXmlAttribute = ::TiXmlAttribute;
using TiXmlDocument = ::TiXmlDocument;
using TiXmlElement = ::TiXmlElement;
using TiXmlNode = ::TiXmlNode;

}  // namespace XML

namespace Platform {

// Deepest nesting of elements a document may have; the root element is level 1.
constexpr std::size_t kMaxXmlDepth = 256;

// Offset of the first byte that is not part of well-formed UTF-8 (an overlong form, an encoded
// surrogate, a value above U+10FFFF, a cut-off sequence) or that is a zero byte; the text's
// size when there is none.
std::size_t firstInvalidUtf8(const std::string& text);

// Whether TinyXML writes the text as an attribute value and reads it back as the same bytes:
// well-formed UTF-8 without zero bytes, and no "&#x" (TinyXML writes that through unescaped,
// taking it for a character reference).
bool xmlAttributeReadsBack(const std::string& text);

// Whether the text can be an element name that TinyXML writes and reads back: a letter, '_' or
// any non-ASCII character first, then those, digits, '-', '.' and ':', all of it UTF-8.
bool xmlNameReadsBack(const std::string& name);

// The deepest element nesting TinyXML builds from the text, found by following its reading
// rules (comments, CDATA sections, declarations, quoted attribute values) without building
// anything. Scanning stops early once the depth passes the limit given; the answer is then
// larger than that limit.
std::size_t xmlNestingDepth(const std::string& text, std::size_t limit = kMaxXmlDepth);

// Parses the text into the document. On failure, error names the source (`name`, usually the
// file's path; nothing when it is empty) and says why: not UTF-8 (with the byte offset), nested too deeply, or TinyXML's
// own message with line and column.
bool parseXml(const std::string& text, const std::string& name, TiXmlDocument& document, std::string& error);

// Reads the file and parses it as parseXml does. A file that cannot be read is an error naming
// the file and the system's reason, with that reason as the last OS error (ERROR_FILE_NOT_FOUND
// for a missing file); a text that does not parse leaves ERROR_INVALID_DATA.
bool loadXmlFile(const std::string& path, TiXmlDocument& document, std::string& error);

}  // namespace Platform
