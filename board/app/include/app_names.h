// The application name the heartbeat reports (the personality table and
// get_app_id live with the configuration model, app_id.h).
#pragma once

#include "app_id.h"

constexpr int APP_NAME_LEN = 12;     // g_app_name, including its terminator

// The name reported to the supervisor for an application id; null for ids
// that keep the name last set (5, 10 and above, negative).
const char* app_report_name(int app);

// Application name reported by the heartbeat (initially "QBRX").
extern char g_app_name[APP_NAME_LEN];

// Rewrites g_app_name from the configured application id (app_in_board).
void get_app_name();
// Sets g_app_name to `name` (truncated to 11 characters).
void set_app_name(const char* name);
