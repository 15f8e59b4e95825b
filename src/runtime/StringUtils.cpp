/*
 * Implements the text helpers on shared templates: trimAny and splitAny serve both narrow and wide
 * strings, mapBytes applies a byte-wise case mapping, and the code-page conversions go to the
 * platform, with a failed conversion answered by the empty text.
 */
#include "runtime/StringUtils.h"

#include "platform/CodePage.h"

#include <cctype>

namespace Utils {

namespace {

template <typename String>
String trimAny(const String& text, const String& characters)
{
    const auto first = text.find_first_not_of(characters);
    // A text made only of trim characters, or empty, gives npos and so the empty text; otherwise "
    // ab " gives first 2 and last 3, hence length 2.
    if (first == String::npos)
        return String();
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

template <typename String>
void splitAny(const String& text, const String& separators, const String& trimCharacters, std::vector<String>& out)
{
    // Returning here keeps a text that trims to nothing from appending one empty piece.
    if (trimAny(text, trimCharacters).empty())
        return;
    typename String::size_type start = 0;
    for (;;) {
        const auto cut = text.find_first_of(separators, start);
        if (cut == String::npos) {
            // Each piece is trimmed on its own: "a, ,b" with separator "," and trim " " gives "a",
            // "" and "b".
            out.push_back(trimAny(text.substr(start), trimCharacters));
            return;
        }
        out.push_back(trimAny(text.substr(start, cut - start), trimCharacters));
        // start moves past the separator; a text ending in a separator reaches substr(start) with
        // start equal to the size, which yields a final empty piece.
        start = cut + 1;
    }
}

template <typename Transform>
std::string mapBytes(const std::string& text, Transform transform)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(transform(static_cast<unsigned char>(c)));
    return out;
}

bool allPrintableASCII(const std::string& text)
{
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Control bytes below 32 fail, while 0x7F, below 0x80, passes.
        if (b < 32 || b >= 0x80)
            return false;
    }
    return true;
}

}  // namespace

std::string toLowerASCII(const std::string& text)
{
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61); the range test leaves every other byte as it
    // is.
    return mapBytes(text, [](unsigned char b) { return (b >= 'A' && b <= 'Z') ? (b | 0x20) : b; });
}

std::string toUpperASCII(const std::string& text)
{
    // Clearing bit 0x20 maps 'a' (0x61) to 'A' (0x41).
    return mapBytes(text, [](unsigned char b) { return (b >= 'a' && b <= 'z') ? (b & ~0x20) : b; });
}

bool isLowerASCII(const std::string& text) { return allPrintableASCII(text) && text == toLowerASCII(text); }
bool isUpperASCII(const std::string& text) { return allPrintableASCII(text) && text == toUpperASCII(text); }

std::string toLowerBytes(const std::string& text)
{
    // std::tolower follows the C locale in effect, so bytes of 0x80 and above may change under a
    // non-C locale.
    return mapBytes(text, [](unsigned char b) { return std::tolower(b); });
}

std::string toUpperBytes(const std::string& text)
{
    return mapBytes(text, [](unsigned char b) { return std::toupper(b); });
}

std::string trim(const std::string& text, const std::string& characters) { return trimAny(text, characters); }

std::u16string trimWide(const std::u16string& text, const std::u16string& characters)
{
    return trimAny(text, characters);
}

void split(const std::string& text, const std::string& separators, const std::string& trimCharacters,
           std::vector<std::string>& out)
{
    splitAny(text, separators, trimCharacters, out);
}

void splitWide(const std::u16string& text, const std::u16string& separators, const std::u16string& trimCharacters,
               std::vector<std::u16string>& out)
{
    splitAny(text, separators, trimCharacters, out);
}

std::string narrowFromWide(const std::u16string& text)
{
    std::string out;
    // Whatever out holds after a failed conversion is thrown away, so failure always reads as the
    // empty text.
    if (!Platform::wideToAnsi(text, out))
        out.clear();
    return out;
}

std::u16string wideFromNarrow(const std::string& text)
{
    std::u16string out;
    if (!Platform::ansiToWide(text, out))
        out.clear();
    return out;
}

// Integer division truncates, so value 10 with unit 4 gives 8.
u64 roundDown(u64 value, u64 unit) { return (value / unit) * unit; }

}  // namespace Utils
