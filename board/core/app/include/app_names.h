// The personality table and the reading of "/management/APP_RUN".
#pragma once

constexpr int APP_NAMES_COUNT = 12;  // ids 0..10 and the end mark
constexpr int APP_ID_MAX = 10;       // highest valid application id
constexpr int APP_RUN_MAX_BYTES = 50;
constexpr int APP_NAME_LEN = 12;     // g_app_name, including its terminator

// "APP_NAME_NONE" .. "APP_NAME_COUNT", index = application id.
extern const char* const AppNames[APP_NAMES_COUNT];

// The application id named by "/management/APP_RUN" (through the root
// prefix): 0 when the file is missing, empty or holds a word not in the table.
// The word is compared exactly as read (up to the first NUL, at most 50
// bytes): a line end after it is part of the word.
int get_app_id();

// The name reported to the supervisor for an application id; null for ids
// that keep the name last set (5, 10 and above, negative).
const char* app_report_name(int app);

// Application name reported by the heartbeat (initially "QBRX").
extern char g_app_name[APP_NAME_LEN];

// Rewrites g_app_name from the configured application id (app_in_board).
void get_app_name();
// Sets g_app_name to `name` (truncated to 11 characters).
void set_app_name(const char* name);
