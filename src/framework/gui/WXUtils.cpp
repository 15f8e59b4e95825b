#include "framework/gui/WXUtils.h"

#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

namespace WXUtils {

wxColour colourFromValue(const OEM::Value& value)
{
    const OEM::Variant& variant = value.variant();
    const u32 bgr = variant.type() == OEM::vtInt32 ? static_cast<u32>(variant.getInt32()) : 0xFFFFFFFFu;
    return wxColour(static_cast<unsigned char>(bgr & 0xFF), static_cast<unsigned char>((bgr >> 8) & 0xFF),
                    static_cast<unsigned char>((bgr >> 16) & 0xFF));
}

wxFont fontFromGroup(const OEM::Group& group)
{
    auto boolOf = [&group](const char* name) {
        const OEM::Variant& v = group.value(name).variant();
        return v.type() == OEM::vtBool && v.getBool();
    };
    const std::string name = group.value("Name").variant().getString();
    const OEM::Variant& sizeVariant = group.value("Size").variant();
    i32 size = sizeVariant.type() == OEM::vtInt32 ? sizeVariant.getInt32() : -1;
    if (group.hasValue("SizeWin")) {
        const OEM::Variant& v = group.value("SizeWin").variant();
        size = v.type() == OEM::vtInt32 ? v.getInt32() : -1;
    }
    const bool bold = boolOf("Bold");
    const bool italics = boolOf("Italics");
    const bool underline = boolOf("Underline");

    // Sizes are given for 96 pixels per inch; a denser screen gets a smaller point size so that
    // the text keeps its pixel size.
    const wxSize ppi = wxScreenDC().GetPPI();
    if (ppi.x != 96 || ppi.y != ppi.x) {
        const float factor = static_cast<float>(ppi.y) / 96.0f;
        size = static_cast<i32>(static_cast<float>(size) / factor);
    }
    return wxFont(size, wxFONTFAMILY_DEFAULT, italics ? wxFONTSTYLE_ITALIC : wxFONTSTYLE_NORMAL,
                  bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL, underline, wxString::FromUTF8(name),
                  wxFONTENCODING_DEFAULT);
}

wxBitmap bitmapFromValue(const OEM::Value& value)
{
    const OEM::Variant& variant = value.variant();
    if (variant.type() != OEM::vtBlob || variant.blobLength() == 0)
        return wxNullBitmap;
    // An undecodable image is no error worth a message box: the caller shows nothing.
    wxLogNull quiet;
    wxMemoryInputStream stream(variant.blobData(), variant.blobLength());
    wxImage image;
    if (!image.LoadFile(stream, wxBITMAP_TYPE_ANY) || !image.IsOk())
        return wxNullBitmap;
    return wxBitmap(image);
}

}  // namespace WXUtils
