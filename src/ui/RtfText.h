// The agreement text the OEM configuration carries ("Settings/License") may be rich text or
// plain UTF-8. The toolkit's text control shows plain text only, so rich text is reduced to its
// words by a small filter: groups, control words and symbols, paragraph and line breaks, tabs,
// "\'hh" bytes of the Windows code page 1252 and "\uN" characters with their fallback skipped.
// Destinations that hold no document text (font and colour tables, style sheet, document
// information, pictures, field instructions, every "\*" group) are left out.
#pragma once

#include <string>
#include <string_view>

namespace TrovikApp {

// Whether the bytes are rich text: they begin with "{\rtf" (after a UTF-8 byte-order mark).
bool isRichText(std::string_view bytes);

// The words of a rich text as UTF-8, paragraphs ending in "\n". Unbalanced braces and a text
// cut short end the filter quietly with what it has read.
std::string richTextToPlain(std::string_view rtf);

// The agreement text to show for a blob's bytes: rich text reduced to plain text; anything else
// read as UTF-8, with an ill-formed sequence replaced by U+FFFD. A byte-order mark is dropped.
std::string agreementText(std::string_view bytes);

}  // namespace TrovikApp
