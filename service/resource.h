/*
 * Numeric resource identifiers: string-table entries (IDS_), the dialog (IDD_), the icon (IDI_)
 * and the dialog's controls (IDC_).
 */
#pragma once
#define IDS_APP_TITLE        103
#define IDD_CANDIALOG        104
#define IDS_PROMPT_FIRST     105
#define IDS_PROMPT_RETRY     106
#define IDS_CAN_LENGTH       107
#define IDI_TAVROUI          108
#define IDS_NO_CAN           109
#define IDS_WINDOW_CLASS     110
#define IDS_WARNING          111
#define IDC_CAN_EDIT         1000
#define IDC_PROMPT_TEXT      1002
#define IDC_DISABLE_PACE_UI  1003
