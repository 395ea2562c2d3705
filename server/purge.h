// Purging validated results: the units credited before a date, with all their copies and
// results, are written to an export file and then removed from the database, so that it does
// not grow without end. The credit they earned stays.
#pragma once
#include <cstdint>
#include <string>

#include "server/store.h"

// Units purged in one transaction.
constexpr int PURGE_BATCH = 1000;

// Reads "YYYY-MM-DD" as the Unix time of that day's start (UTC): 0, or -1.
int ParsePurgeDate(const char* text, int64_t* time);

// Exports and removes every credited unit with no copy still out and no result received at or
// after `before`: its results, one CSV row each, go into the new file `exportPath` (never one
// that exists), which is synced before the rows are removed. A failure leaves the rows of the
// batch it hit in the database (they may then also be in the file). 0 with a summary line in
// `summary`, or -1 after a message on standard error.
int Purge(Store* store, int64_t before, const char* exportPath, std::string* summary);
