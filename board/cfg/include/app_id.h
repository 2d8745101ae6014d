// The personality table and the reading of "/management/APP_RUN": one place
// for the board program, its board core and the Merid settings store.
#pragma once

constexpr int APP_NAMES_COUNT = 12;  // ids 0..10 and the end mark
constexpr int APP_ID_MAX = 10;       // highest valid application id
constexpr int APP_RUN_MAX_BYTES = 50;

// "APP_NAME_NONE" .. "APP_NAME_COUNT", index = application id.
extern const char* const AppNames[APP_NAMES_COUNT];

// The application id named by "/management/APP_RUN" (through the root
// prefix): 0 when the file is missing, empty or holds a word not in the table.
// The word is compared exactly as read (up to the first NUL, at most 50
// bytes): a line end after it is part of the word.
int get_app_id();
