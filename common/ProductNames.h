#pragma once
// The names by which the programs, their tools, the bench and the tests know the product's places:
// registry keys and values, folders, window classes. One literal each; the build turns this file into
// build/product-names.sh for the scripts (cmake/ProductNames.cmake reads the lines of the form
// "constexpr wchar_t kName[] = L"...";").

namespace ProductNames
{
// The product's folder under %LOCALAPPDATA% (the debug logs) and the policy key's last part.
constexpr wchar_t kProductFolder[] = L"Veskara eID";
// HKLM and HKCU: the debug log's switch (DebugLog.h).
constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Veskara eID";
// HKLM: the Windows smart-card database, one subkey per card type.
constexpr wchar_t kSmartCardDatabaseKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";

// The hidden windows, as the programs' string tables name them (agent: IDC_AGENT and IDS_APP_TITLE;
// service: IDS_WINDOW_CLASS and IDS_APP_TITLE).
constexpr wchar_t kAgentWindowClass[] = L"tavRoCertProp";
constexpr wchar_t kAgentWindowTitle[] = L"tavRoCertProp";
constexpr wchar_t kServiceWindowClass[] = L"TAVROUI";
constexpr wchar_t kServiceWindowTitle[] = L"tavRoUI";
// The programs' names in their debug logs (DebugLogInit).
constexpr wchar_t kAgentProgram[] = L"tavRoCertProp";
constexpr wchar_t kServiceProgram[] = L"tavRoUI";
}  // namespace ProductNames

// Where the CAN prompt service keeps its per-user values, under HKEY_CURRENT_USER. The service writes
// them; its clients (canclient) and the tests read them.
namespace ServiceRegistry
{
// The service's own key: SrvAccess (REG_DWORD, the listening port) and DisablePaceUI (REG_DWORD, the
// dialog's check box).
constexpr wchar_t kServiceKey[] = L"Software\\Veskara eID";
constexpr wchar_t kSrvAccess[] = L"SrvAccess";
constexpr wchar_t kDisablePaceUI[] = L"DisablePaceUI";

// The middleware's language choice, read only: Selected (REG_DWORD) equal to kNationalLanguageSelected
// picks the national language for the dialog.
constexpr wchar_t kLanguagesKey[] = L"Software\\Veskara eID\\Keystile\\Languages";
constexpr wchar_t kSelected[] = L"Selected";
constexpr unsigned long kNationalLanguageSelected = 127;
}  // namespace ServiceRegistry
