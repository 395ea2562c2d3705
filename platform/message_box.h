// A message box with one OK button: the caption and the text go to the console; when standard
// input is a terminal the box waits for Enter (the OK), otherwise it returns at once.
#pragma once

// Shows the box and returns when it has been answered.
void PlatformMessageBox(const char* caption, const char* text);
