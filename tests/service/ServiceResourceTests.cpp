// Dialog 104 as stored in tavRoUI.exe: both language copies carry the same template, control for control.
#include "TestLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// One control read from a DLGITEMTEMPLATEEX item; cls keeps the raw form SzOrOrd returned, and the
// test maps it through ClassName before comparing.
struct CControl
{
    DWORD style;
    short x, y, cx, cy;
    DWORD id;
    std::wstring cls;   // a name, or "#<ordinal>"
    std::wstring text;
};

struct CDialog
{
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring caption;
    WORD pointSize = 0;
    std::wstring font;
    std::vector<CControl> controls;
};

// Moves forward through one resource, reading values in host byte order. A read past the end
// yields a zero-filled value but still advances the offset, so a truncated resource ends strings
// early and never reads outside the buffer.
class CReader
{
public:
    CReader(const BYTE* p, size_t cb) : m_p(p), m_cb(cb) {}
    template <typename T> T Get()
    {
        T v{};
        if (m_off + sizeof(T) <= m_cb)
            memcpy(&v, m_p + m_off, sizeof(T));
        m_off += sizeof(T);
        return v;
    }
    // A WORD of 0xFFFF marks an ordinal in the following WORD, which is returned as text: 0xFFFF
    // then 0x0080 gives "#128". Anything else is read as a NUL-terminated UTF-16 string, and a
    // lone zero WORD gives an empty string.
    std::wstring SzOrOrd()
    {
        const WORD first = Peek();
        if (first == 0xFFFF)
        {
            Get<WORD>();
            return L"#" + std::to_wstring(Get<WORD>());
        }
        return Sz();
    }
    std::wstring Sz()
    {
        std::wstring s;
        // The loop consumes the terminating zero WORD. It also stops once the offset passes the
        // end, because Get returns 0 there.
        for (WORD ch; (ch = Get<WORD>()) != 0 && m_off <= m_cb;)
            s += static_cast<wchar_t>(ch);
        return s;
    }
    // Rounds the offset up to a multiple of four: 5 becomes 8, and 8 stays 8.
    void AlignDword() { m_off = (m_off + 3) & ~static_cast<size_t>(3); }

private:
    WORD Peek() const
    {
        WORD v = 0;
        if (m_off + 2 <= m_cb)
            memcpy(&v, m_p + m_off, 2);
        return v;
    }
    const BYTE* m_p;
    size_t m_cb;
    size_t m_off = 0;
};

bool LoadDialog(HMODULE hModule, WORD lang, CDialog* pDialog)
{
    // Looks up dialog 104 for the given language id; returning false here makes the caller's
    // ASSERT_TRUE fail for that copy.
    HRSRC hRes = FindResourceExW(hModule, MAKEINTRESOURCEW(5) /* RT_DIALOG */, MAKEINTRESOURCEW(104), lang);
    if (hRes == nullptr)
        return false;
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(hModule, hRes)));
    CReader r(p, SizeofResource(hModule, hRes));
    // The extended template starts with version 1 followed by 0xFFFF; when the first WORD is not
    // 1, the second is not read at all.
    if (r.Get<WORD>() != 1 || r.Get<WORD>() != 0xFFFF)
        return false;  // not the extended form
    r.Get<DWORD>();    // help id
    pDialog->exStyle = r.Get<DWORD>();
    pDialog->style = r.Get<DWORD>();
    const WORD cControls = r.Get<WORD>();
    pDialog->x = r.Get<short>();
    pDialog->y = r.Get<short>();
    pDialog->cx = r.Get<short>();
    pDialog->cy = r.Get<short>();
    // These checks are non-fatal, so a mismatch is reported while parsing carries on and the
    // fields after it are still read.
    EXPECT_EQ(L"", r.SzOrOrd());  // menu
    EXPECT_EQ(L"", r.SzOrOrd());  // class
    pDialog->caption = r.Sz();
    pDialog->pointSize = r.Get<WORD>();
    EXPECT_EQ(0, r.Get<WORD>());  // weight
    EXPECT_EQ(0, r.Get<BYTE>());  // italic
    EXPECT_EQ(1, r.Get<BYTE>());  // DEFAULT_CHARSET
    pDialog->font = r.Sz();
    // Each control item starts on a four-byte boundary, so the reader aligns before every item,
    // including the first one after the font name.
    for (WORD i = 0; i < cControls; ++i)
    {
        r.AlignDword();
        CControl c;
        EXPECT_EQ(0u, r.Get<DWORD>());  // help id
        EXPECT_EQ(0u, r.Get<DWORD>());  // extended style
        c.style = r.Get<DWORD>();
        c.x = r.Get<short>();
        c.y = r.Get<short>();
        c.cx = r.Get<short>();
        c.cy = r.Get<short>();
        c.id = r.Get<DWORD>();
        c.cls = r.SzOrOrd();
        c.text = r.SzOrOrd();
        r.Get<WORD>();  // creation data size (none)
        pDialog->controls.push_back(c);
    }
    return true;
}

// Maps the three ordinal class forms to their names and lowercases any named class, so "#129" and
// "Edit" both compare as "edit". Other ordinals such as "#131" pass through unchanged.
std::wstring ClassName(const std::wstring& cls)
{
    if (cls == L"#128") return L"button";
    if (cls == L"#129") return L"edit";
    if (cls == L"#130") return L"static";
    std::wstring lower = cls;
    for (auto& ch : lower)
        ch = static_cast<wchar_t>(towlower(ch));
    return lower;
}
}  // namespace

TEST(ServiceResources, DialogTemplateInBothLanguages)
{
    // Loading as a data file and image resource means the program's code does not run; only its
    // resources are reached.
    HMODULE hModule = LoadLibraryExW((BinDir() + L"\\tavRoUI.exe").c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, hModule);
    struct
    {
        WORD lang;
        const wchar_t* pszCancel;
        const wchar_t* pszCheck;
    } copies[] = {
        {0x0400, L"Cancel", L"Don't show on card insertion"},
        {0x0418, L"Anulare", L"Nu afi\u0219a la introducerea cardului"},
    };
    for (const auto& copy : copies)
    {
        SCOPED_TRACE(copy.lang);
        CDialog d;
        ASSERT_TRUE(LoadDialog(hModule, copy.lang, &d));
        EXPECT_EQ(0x80C802CAu, d.style);
        EXPECT_EQ(0x00000008u, d.exStyle);
        EXPECT_EQ(0, d.x);
        EXPECT_EQ(0, d.y);
        EXPECT_EQ(243, d.cx);
        EXPECT_EQ(75, d.cy);
        EXPECT_EQ(L"Orvell Middleware", d.caption);
        EXPECT_EQ(8, d.pointSize);
        EXPECT_EQ(L"MS Shell Dlg", d.font);

        const CControl expected[] = {
            {0x508120A0, 38, 36, 198, 14, 1000, L"edit", L""},
            {0x50030001, 187, 54, 50, 14, 1, L"button", L"OK"},
            {0x50010000, 129, 54, 50, 14, 2, L"button", copy.pszCancel},
            {0x50020000, 9, 39, 20, 8, 0xFFFFFFFF, L"static", L"CAN: "},
            {0x50020000, 9, 10, 229, 24, 1002, L"static", L"Please type the card's CAN in the field below"},
            {0x50010003, 9, 57, 116, 10, 1003, L"button", copy.pszCheck},
        };
        // This check is fatal so that the loop below never indexes expected past its six entries
        // when the dialog holds more controls.
        ASSERT_EQ(ARRAYSIZE(expected), d.controls.size());
        for (size_t i = 0; i < d.controls.size(); ++i)
        {
            SCOPED_TRACE(i);
            const CControl& c = d.controls[i];
            EXPECT_EQ(expected[i].style, c.style);
            EXPECT_EQ(expected[i].x, c.x);
            EXPECT_EQ(expected[i].y, c.y);
            EXPECT_EQ(expected[i].cx, c.cx);
            EXPECT_EQ(expected[i].cy, c.cy);
            EXPECT_EQ(expected[i].id, c.id);
            // Compared through ClassName, so the stored class may be an ordinal or a name in any
            // case.
            EXPECT_EQ(expected[i].cls, ClassName(c.cls));
            EXPECT_EQ(expected[i].text, c.text);
        }
    }
    FreeLibrary(hModule);
}

TEST(ServiceResources, ManifestAndIcon)
{
    HMODULE hModule = LoadLibraryExW((BinDir() + L"\\tavRoUI.exe").c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, hModule);

    HRSRC hManifest = FindResourceW(hModule, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    ASSERT_NE(nullptr, hManifest);
    // The manifest is taken as raw bytes of its reported size, not as a terminated string, and is
    // checked only for the two substrings.
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(hModule, hManifest))),
                               SizeofResource(hModule, hManifest));
    EXPECT_NE(std::string::npos, manifest.find("level=\"asInvoker\""));
    EXPECT_NE(std::string::npos, manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));

    // Icon 108: a drawn image for each of 16, 24, 32 and 48 pixels, at 32 bits per pixel.
    HRSRC hGroup = FindResourceW(hModule, MAKEINTRESOURCEW(108), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    ASSERT_NE(nullptr, hGroup);
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(hModule, hGroup)));
    WORD cImages = 0;
    // The group header is three WORDs, and the image count is the third one, at byte offset 4.
    memcpy(&cImages, p + 4, sizeof(cImages));
    const BYTE sizes[] = {16, 24, 32, 48};
    ASSERT_EQ(ARRAYSIZE(sizes), cImages);
    for (WORD i = 0; i < cImages; ++i)
    {
        // Entries follow the 6-byte header at 14 bytes each, so entry 2 starts at 6 + 28 = 34.
        // Width and height are its first two bytes, and the bit count is the WORD at offset 6.
        const BYTE* pEntry = p + 6 + 14 * i;  // GRPICONDIRENTRY
        WORD bitCount = 0;
        memcpy(&bitCount, pEntry + 6, sizeof(bitCount));
        EXPECT_EQ(sizes[i], pEntry[0]);
        EXPECT_EQ(sizes[i], pEntry[1]);
        EXPECT_EQ(32, bitCount);
    }
    FreeLibrary(hModule);
}
