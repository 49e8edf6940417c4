/*
 * Numeric resource identifiers: the title string, two icons and IDC_AGENT.
 */
#pragma once
#define IDS_APP_TITLE   103
#define IDI_AGENT       107
#define IDI_SMALL       108
#define IDC_AGENT       109
