// The status files in the working directory: unitinfo.txt, an account of the unit being worked
// on with a progress bar, and MyCalyxa.html, a page with the user's name, team and links.
#pragma once
#include <cstdint>

struct WorkUnitRecord;

extern const char* const UNIT_INFO_NAME;    // "unitinfo.txt"
extern const char* const STATUS_PAGE_NAME;  // "MyCalyxa.html"

// Rewrites unitinfo.txt from the core's progress record (PROGRESS_RECORD_SIZE bytes of
// client/core_monitor.h, or null when there is none) and the unit's record. A file that cannot be
// written is skipped.
void WriteUnitInfo(const uint8_t* progress, const WorkUnitRecord* record);
// Rewrites MyCalyxa.html from `settings` `username` and `team` and the `servers` base
// addresses; logs "Could not write MyCalyxa.html." when it cannot be written.
void WriteStatusPage();
// 0 when the file exists and is not empty, else -1.
int FileHasData(const char* path);

// The progress in percent, 0 to 100, of `done` out of `total` steps (0 when total is 0).
int ProgressPercent(uint32_t done, uint32_t total);
