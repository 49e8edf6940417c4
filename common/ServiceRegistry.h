#pragma once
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
