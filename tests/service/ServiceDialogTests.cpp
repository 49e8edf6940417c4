// The CAN dialog driven from outside the service: texts and languages, warnings, typed input,
// the check box in the registry, the card watcher, prompts one at a time, and the cache's work going
// on while a dialog is open.
#include "ServiceTestUtil.h"

#include "SimControl.h"

#include <chrono>

namespace
{
const int kEdit = 1000;
const int kText = 1002;
const int kCheck = 1003;
// The bare reply prefix with nothing after it, which is what a cancelled prompt, a declined prompt
// or a reader without a usable card gets.
const std::string kEmptyReply = "tavROUI Server RESP: ";

// Test fixture that adds fresh readers with cards to the service fixture and reads the dialog's
// check box.
class CServiceDialog : public CServiceTest
{
protected:
    // A further reader with a card, so that a case does not meet the cache left by the one before.
    static std::string NewReader(int i)
    {
        // Numbering starts at 1 in the callers, which keeps these readers apart from "Reader 0",
        // the reader other cases prompt on; adding the reader must succeed (0).
        const std::wstring reader = L"Reader " + std::to_wstring(i);
        EXPECT_EQ(0, SimAddReader(reader));
        InsertCard(reader);
        // Returned as UTF-8 because the PACE and CACHE commands are built as narrow strings.
        return WideToUtf8(reader);
    }

    static bool IsChecked(HWND hDialog)
    {
        // Only BST_CHECKED counts; any other state reads as unchecked.
        return SendMessageW(GetDlgItem(hDialog, kCheck), BM_GETCHECK, 0, 0) == BST_CHECKED;
    }

    // Returns false if the window still exists after kActionMs, so a caller's ASSERT stops the
    // case instead of clicking into a stale box.
    static bool WaitGone(HWND hwnd) { return WaitFor([hwnd] { return !IsWindow(hwnd); }, TestTimeouts::kActionMs); }
};

// National texts come only from a DWORD 127 under the Selected value; deleting the whole key gives
// the English defaults.
void SelectLanguage(bool bNational)
{
    if (bNational)
        RegSetDword(HKEY_CURRENT_USER, kLanguagesKey, kSelected, 127);
    else
        RegDeleteTreeIfAny(HKEY_CURRENT_USER, kLanguagesKey);
}
}  // namespace

TEST_F(CServiceDialog, PromptTextsInTheSelectedLanguage)
{
    struct
    {
        const char* pszSetup;  // how "Selected" is set
        int failureCount;
        std::wstring text;
        std::wstring cancel;
        std::wstring check;
    } cases[] = {
        {"none", 0, L"Reader \"%s\"\nPlease enter the CAN of your card in the field below.", L"Cancel",
         L"Don't show on card insertion"},
        {"none", 1, L"Reader \"%s\"\nAuthentication failed. Please enter the correct CAN value.", L"Cancel",
         L"Don't show on card insertion"},
        {"dword 127", 0, L"Cititorul \u201E%s\u201D\nIntroduce\u021Bi CAN-ul cardului \u00EEn c\u00E2mpul de mai jos.",
         L"Anulare", L"Nu afi\u0219a la introducerea cardului"},
        {"dword 127", 7,
         L"Cititorul \u201E%s\u201D\nAutentificarea a e\u0219uat. Introduce\u021Bi valoarea corect\u0103 a CAN-ului.",
         L"Anulare", L"Nu afi\u0219a la introducerea cardului"},
        {"dword 126", 0, L"Reader \"%s\"\nPlease enter the CAN of your card in the field below.", L"Cancel",
         L"Don't show on card insertion"},
        {"string 127", 0, L"Reader \"%s\"\nPlease enter the CAN of your card in the field below.", L"Cancel",
         L"Don't show on card insertion"},
    };
    // Each case takes the next reader, so one case's prompt or cache cannot answer the next.
    int i = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.pszSetup) + " failures " + std::to_string(c.failureCount));
        // Cleared first so the "none" case really has no value and no earlier case's setting
        // carries over.
        RegDeleteTreeIfAny(HKEY_CURRENT_USER, kLanguagesKey);
        const std::string setup = c.pszSetup;
        if (setup == "dword 127")
            RegSetDword(HKEY_CURRENT_USER, kLanguagesKey, kSelected, 127);
        else if (setup == "dword 126")
            RegSetDword(HKEY_CURRENT_USER, kLanguagesKey, kSelected, 126);
        else if (setup == "string 127")
            RegSetString(HKEY_CURRENT_USER, kLanguagesKey, kSelected, L"127");

        const std::string reader = NewReader(i++);
        // Fields after the reader are the CAN length (6) and the failure count: 0 gives the
        // first-entry text, and both 1 and 7 give the authentication-failed text.
        auto pace = CommandAsync(m_service.Port(), "PACE#" + reader + "#6#" + std::to_string(c.failureCount));
        HWND hDialog = WaitForCanDialog(m_service.Pid());
        ASSERT_NE(nullptr, hDialog);
        std::wstring expected = c.text;
        // The reader name fills %s, e.g. "Reader 3" gives Reader "Reader 3" in the English text.
        expected.replace(expected.find(L"%s"), 2, Utf8ToWide(reader));
        EXPECT_EQ(expected, ControlText(hDialog, kText));
        // -1 addresses the label that has no ID of its own.
        EXPECT_EQ(L"CAN: ", ControlText(hDialog, -1));
        EXPECT_EQ(L"OK", ControlText(hDialog, IDOK));
        EXPECT_EQ(c.cancel, ControlText(hDialog, IDCANCEL));
        EXPECT_EQ(c.check, ControlText(hDialog, kCheck));
        Click(hDialog, IDCANCEL);
        // Cancel ends the request with the bare prefix, in every language.
        EXPECT_EQ(kEmptyReply, pace.get().reply);
    }
}

TEST_F(CServiceDialog, WarningsThenTypedDigitsAcceptedAsUtf8)
{
    struct
    {
        bool bNational;
        std::wstring caption;
        std::wstring noCan;
        std::wstring badLength;
    } cases[] = {
        {false, L"Warning", L"No CAN value entered", L"The CAN must be 6 digits long"},
        {true, L"Avertisment", L"Nu a fost introdus\u0103 nicio valoare CAN",
         L"Num\u0103rul de cifre al CAN-ului trebuie s\u0103 fie 6"},
    };
    int i = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bNational ? "national" : "English");
        SelectLanguage(c.bNational);
        // "abc" is not a number, yet the dialog still limits the entry to 6 digits, as the rest of
        // the case shows.
        auto pace = CommandAsync(m_service.Port(), "PACE#" + NewReader(i++) + "#abc#0");  // length 6
        HWND hDialog = WaitForCanDialog(m_service.Pid());
        ASSERT_NE(nullptr, hDialog);

        // OK on an empty field must give the no-CAN warning and leave the dialog open.
        Click(hDialog, IDOK);
        HWND hBox = WaitForWarningBox(m_service.Pid(), hDialog);
        ASSERT_NE(nullptr, hBox);
        EXPECT_EQ(c.caption, GetWindowTextString(hBox));
        // 0xFFFF is the ID of the message text inside a standard message box.
        EXPECT_EQ(c.noCan, ControlText(hBox, 0xFFFF));
        Click(hBox, IDOK);
        ASSERT_TRUE(WaitGone(hBox));

        // The letters are dropped, leaving "12345": five digits, so OK gives the length warning
        // instead of a reply.
        TypeText(hDialog, kEdit, L"1a2b345");  // letters are refused
        Click(hDialog, IDOK);
        hBox = WaitForWarningBox(m_service.Pid(), hDialog);
        ASSERT_NE(nullptr, hBox);
        EXPECT_EQ(c.caption, GetWindowTextString(hBox));
        EXPECT_EQ(c.badLength, ControlText(hBox, 0xFFFF));
        Click(hBox, IDOK);
        ASSERT_TRUE(WaitGone(hBox));
        EXPECT_TRUE(IsWindow(hDialog));

        // With "12345" already typed, "6" fills the sixth place and "789" is refused, giving
        // "123456".
        TypeText(hDialog, kEdit, L"6789");  // only the 6th digit fits
        Click(hDialog, IDOK);
        std::string text;
        ASSERT_TRUE(ReplyText(pace.get(), &text));
        EXPECT_EQ("123456", text);
    }
}

TEST_F(CServiceDialog, LengthLimitFollowsTheRequest)
{
    // A requested length of 8 lets 8 of the 9 typed digits in: "12345678".
    auto pace = CommandAsync(m_service.Port(), "PACE#Reader 0#8#0");
    HWND hDialog = WaitForCanDialog(m_service.Pid());
    ASSERT_NE(nullptr, hDialog);
    TypeText(hDialog, kEdit, L"123456789");
    Click(hDialog, IDOK);
    std::string text;
    ASSERT_TRUE(ReplyText(pace.get(), &text));
    EXPECT_EQ("12345678", text);
}

TEST_F(CServiceDialog, EntryWhoseUtf8FormDoesNotFitGetsNoReply)
{
    // Pasted text escapes the digits-only rule; six characters, but seven bytes in UTF-8.
    auto pace = CommandAsync(m_service.Port(), "PACE#Reader 0#6#0");
    HWND hDialog = WaitForCanDialog(m_service.Pid());
    ASSERT_NE(nullptr, hDialog);
    SendMessageW(GetDlgItem(hDialog, kEdit), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"12345\u00E9"));
    Click(hDialog, IDOK);
    const CConversation conv = pace.get();
    // Not even the reply prefix is sent; the connection simply ends.
    EXPECT_EQ("", conv.reply);
    EXPECT_TRUE(conv.bEnded);

    // Not a declined prompt: nothing was cached, the next request asks again.
    auto again = CommandAsync(m_service.Port(), "PACE#Reader 0#6#0");
    // A second dialog appearing is the proof that no entry was cached.
    hDialog = WaitForCanDialog(m_service.Pid());
    ASSERT_NE(nullptr, hDialog);
    Click(hDialog, IDCANCEL);
    EXPECT_EQ(kEmptyReply, again.get().reply);
}

TEST_F(CServiceDialog, CheckBoxKeptAsDwordInTheRegistry)
{
    // Starting states of the DisablePaceUI value: absent, DWORD 1, DWORD 0, or a string "1".
    enum class Initial { None, Dword1, Dword0, String1 };
    struct
    {
        Initial initial;
        bool bCheckedAtStart;
        bool bClick;
        bool bAccept;  // OK with a good entry, else Cancel
        // The DWORD expected afterwards; the cases show that Cancel stores the box's state too,
        // and that a string "1" starts unchecked and is rewritten as a DWORD.
        DWORD dwStored;
    } cases[] = {
        {Initial::None, false, true, false, 1},
        {Initial::Dword1, true, false, true, 1},
        {Initial::Dword1, true, true, true, 0},
        {Initial::Dword0, false, false, false, 0},
        {Initial::String1, false, false, false, 0},
        {Initial::String1, false, true, true, 1},
    };
    int i = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(i);
        // Removed first so that each case sees only the initial value it sets itself.
        RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kDisablePaceUI);
        if (c.initial == Initial::Dword1 || c.initial == Initial::Dword0)
            RegSetDword(HKEY_CURRENT_USER, kServiceKey, kDisablePaceUI, c.initial == Initial::Dword1 ? 1 : 0);
        else if (c.initial == Initial::String1)
            RegSetString(HKEY_CURRENT_USER, kServiceKey, kDisablePaceUI, L"1");

        auto pace = CommandAsync(m_service.Port(), "PACE#" + NewReader(i++) + "#6#0");
        HWND hDialog = WaitForCanDialog(m_service.Pid());
        ASSERT_NE(nullptr, hDialog);
        EXPECT_EQ(c.bCheckedAtStart, IsChecked(hDialog));
        if (c.bClick)
            Click(hDialog, kCheck);
        if (c.bAccept)
            TypeText(hDialog, kEdit, L"123456");
        Click(hDialog, c.bAccept ? IDOK : IDCANCEL);
        std::string text;
        ASSERT_TRUE(ReplyText(pace.get(), &text));
        EXPECT_EQ(c.bAccept ? "123456" : "", text);

        // A sentinel value, so that a read which writes nothing cannot pass as a stored 0 or 1.
        DWORD dwValue = 0xDEAD;
        DWORD dwType = 0;
        ASSERT_TRUE(RegGetDword(HKEY_CURRENT_USER, kServiceKey, kDisablePaceUI, &dwValue, &dwType));
        // The type check shows that a string value was replaced by a DWORD, not left as it was.
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), dwType);
        EXPECT_EQ(c.dwStored, dwValue);
    }
}

TEST_F(CServiceDialog, PulledCardCancelsTheDialogAtOnce)
{
    for (bool bWarningOpen : {false, true})
    {
        SCOPED_TRACE(bWarningOpen ? "warning box open" : "dialog alone");
        RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kDisablePaceUI);
        // Reader 1, then reader 2, so the second pass gets a fresh card and no cache.
        const std::string reader = NewReader(bWarningOpen ? 2 : 1);
        auto pace = CommandAsync(m_service.Port(), "PACE#" + reader + "#6#0");
        HWND hDialog = WaitForCanDialog(m_service.Pid());
        ASSERT_NE(nullptr, hDialog);
        Click(hDialog, kCheck);
        // The box must show as checked before the card is pulled; afterwards it must have been
        // stored as 1 although neither OK nor Cancel was clicked.
        ASSERT_TRUE(WaitFor([&] { return IsChecked(hDialog); }, TestTimeouts::kShortMs));
        HWND hBox = nullptr;
        if (bWarningOpen)
        {
            // OK on the empty field puts the warning box on top of the dialog for the second pass.
            Click(hDialog, IDOK);
            hBox = WaitForWarningBox(m_service.Pid(), hDialog);
            ASSERT_NE(nullptr, hBox);
        }

        // Timed from removing the card to the reply; the reply must come within 2000 ms.
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(0, SimRemoveCard(Utf8ToWide(reader)));
        const CConversation conv = pace.get();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        printf("%s: reply %lld ms after the card was pulled\n", bWarningOpen ? "warning open" : "dialog", ms);
        EXPECT_EQ(kEmptyReply, conv.reply);
        EXPECT_LT(ms, 2000);
        // Both the dialog and any open warning box must be gone, not just the reply sent.
        EXPECT_FALSE(IsWindow(hDialog));
        if (hBox != nullptr)
        {
            EXPECT_FALSE(IsWindow(hBox));
        }
        DWORD dwValue = 0;
        EXPECT_TRUE(RegGetDword(HKEY_CURRENT_USER, kServiceKey, kDisablePaceUI, &dwValue));
        EXPECT_EQ(1u, dwValue);
    }
}

TEST_F(CServiceDialog, NoUsableCardCancelsAtOnce)
{
    // "Empty" never gets a card, "Mute" gets one from the simulator, and "Unknown reader" is never
    // added.
    ASSERT_EQ(0, SimAddReader(L"Empty"));
    ASSERT_EQ(0, SimAddReader(L"Mute"));
    ASSERT_EQ(0, SimInsertCard(L"Mute", {0x3B, 0x00}, true, {}));
    for (const char* pszReader : {"Empty", "Mute", "Unknown reader"})
    {
        SCOPED_TRACE(pszReader);
        // A blocking command with no dialog handling: a dialog would leave the command without a
        // reply, so the empty reply shows that no prompt was shown.
        const CConversation conv =
            Command(m_service.Port(), std::string("PACE#") + pszReader + "#6#0", TestTimeouts::kActionMs);
        EXPECT_EQ(kEmptyReply, conv.reply);
    }
}

TEST_F(CServiceDialog, SecondPaceWaitsForTheFirstDialog)
{
    // The second reader is added before the first PACE, so its card is already in place while the
    // first dialog waits.
    const std::string second = NewReader(1);
    auto first = CommandAsync(m_service.Port(), "PACE#Reader 0#6#0");
    HWND hFirst = WaitForCanDialog(m_service.Pid());
    ASSERT_NE(nullptr, hFirst);
    auto next = CommandAsync(m_service.Port(), "PACE#" + second + "#6#0");
    // The second PACE is still unanswered a second later, and the only dialog is still the first
    // one.
    EXPECT_EQ(std::future_status::timeout, next.wait_for(std::chrono::milliseconds(1000)));
    EXPECT_EQ(hFirst, FindCanDialog(m_service.Pid()));
    EXPECT_NE(std::wstring::npos, ControlText(hFirst, kText).find(L"\"Reader 0\""));

    TypeText(hFirst, kEdit, L"111111");
    Click(hFirst, IDOK);
    std::string text;
    ASSERT_TRUE(ReplyText(first.get(), &text));
    EXPECT_EQ("111111", text);

    HWND hSecond = nullptr;
    // Waits for a dialog other than the first handle, since the old handle may still be found
    // briefly.
    ASSERT_TRUE(WaitFor([&] { return (hSecond = FindCanDialog(m_service.Pid())) != nullptr && hSecond != hFirst; },
                        TestTimeouts::kActionMs));
    EXPECT_NE(std::wstring::npos, ControlText(hSecond, kText).find(L"\"" + Utf8ToWide(second) + L"\""));
    Click(hSecond, IDCANCEL);
    EXPECT_EQ(kEmptyReply, next.get().reply);
}

TEST_F(CServiceDialog, DeclinedPromptKeepsACanCachedMeanwhile)
{
    auto pace = CommandAsync(m_service.Port(), "PACE#Reader 0#6#0");
    HWND hDialog = WaitForCanDialog(m_service.Pid());
    ASSERT_NE(nullptr, hDialog);

    // Another client caches a CAN for the reader while the dialog is open.
    CRawClient cache(m_service.Port());
    bool bEnded = false;
    ASSERT_TRUE(cache.Connected());
    ASSERT_TRUE(cache.Send("tavROUI Client Hello"));
    // 25 is the length of the server's hello string.
    ASSERT_EQ("tavROUI Server Hello v1.0", cache.Read(25, TestTimeouts::kShortMs, &bEnded));
    // The CAN is cached for the reader whose dialog is open; its reply is read only after the
    // Cancel.
    ASSERT_TRUE(cache.Send("tavROUI Client CMD: CACHE#Reader 0#654321"));

    Click(hDialog, IDCANCEL);
    EXPECT_EQ(kEmptyReply, pace.get().reply);
    EXPECT_EQ("tavROUI Server RESP: OK", cache.Read(64, TestTimeouts::kActionMs, &bEnded));
    EXPECT_TRUE(bEnded);
    // The declined prompt did not replace that CAN with its empty one.
    EXPECT_EQ("tavROUI Server RESP: 654321", Command(m_service.Port(), "PACE#Reader 0#6#0").reply);
}

TEST_F(CServiceDialog, CacheWorkGoesOnWhileAnotherReadersDialogIsOpen)
{
    const std::string other = NewReader(1);
    auto pace = CommandAsync(m_service.Port(), "PACE#Reader 0#6#0");
    HWND hDialog = WaitForCanDialog(m_service.Pid());
    ASSERT_NE(nullptr, hDialog);

    // Both calls for the other reader must finish within kShortMs while the first dialog stays
    // open.
    EXPECT_EQ("tavROUI Server RESP: OK",
              Command(m_service.Port(), "CACHE#" + other + "#654321", TestTimeouts::kShortMs).reply);
    EXPECT_EQ("tavROUI Server RESP: 654321",
              Command(m_service.Port(), "PACE#" + other + "#6#0", TestTimeouts::kShortMs).reply);
    // The entry goes with its card: a PACE for that reader then needs a dialog, and waits for its turn.
    ASSERT_EQ(0, SimRemoveCard(Utf8ToWide(other)));
    // Once the card is gone the cached entry goes too, so each PACE with a kQuietMs limit ends
    // without a reply, because it is waiting for a dialog.
    EXPECT_TRUE(WaitFor(
        [&] { return Command(m_service.Port(), "PACE#" + other + "#6#0", TestTimeouts::kQuietMs).reply.empty(); },
        TestTimeouts::kShortMs));
    // The waiting PACE has not opened a dialog of its own; the first one is still the only one.
    EXPECT_EQ(hDialog, FindCanDialog(m_service.Pid()));

    Click(hDialog, IDCANCEL);
    EXPECT_EQ(kEmptyReply, pace.get().reply);
}

TEST_F(CServiceDialog, PaceForTheReaderBeingPromptedWaitsForItsDialog)
{
    struct
    {
        const char* pszName;
        const char* pszCachedMeanwhile;  // a CAN another client caches while the dialog is open
        std::string expected;            // the waiting PACE's reply once the dialog is declined
    } cases[] = {
        {"nothing cached", nullptr, kEmptyReply},
        {"a CAN cached meanwhile", "654321", "tavROUI Server RESP: 654321"},
    };
    int i = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        const std::string reader = NewReader(i++);
        auto first = CommandAsync(m_service.Port(), "PACE#" + reader + "#6#0");
        HWND hDialog = WaitForCanDialog(m_service.Pid());
        ASSERT_NE(nullptr, hDialog);
        if (c.pszCachedMeanwhile != nullptr)
        {
            // The CAN is cached for the same reader whose dialog is open.
            EXPECT_EQ("tavROUI Server RESP: OK",
                      Command(m_service.Port(), "CACHE#" + reader + "#" + c.pszCachedMeanwhile).reply);
        }
        auto second = CommandAsync(m_service.Port(), "PACE#" + reader + "#6#0");
        // The second PACE for that reader stays unanswered for kQuietMs while the first dialog is
        // open.
        EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(TestTimeouts::kQuietMs)));

        Click(hDialog, IDCANCEL);
        EXPECT_EQ(kEmptyReply, first.get().reply);
        // Answered from what the declined prompt left, without a dialog of its own.
        EXPECT_EQ(c.expected, second.get().reply);
        // After the Cancel the second request opened no dialog.
        EXPECT_EQ(nullptr, FindCanDialog(m_service.Pid()));
    }
}
