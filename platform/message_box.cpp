// A message box on the console.
#include "platform/message_box.h"

#include <unistd.h>

#include <cstdio>

// Prints the box, then on a terminal discards input up to a newline or end of input.
void PlatformMessageBox(const char* caption, const char* text) {
  bool interactive = isatty(STDIN_FILENO) == 1;
  printf("\n[%s]\n%s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
  if (interactive) fputs("Press Enter to continue (OK)... ", stdout);
  // The prompt has no newline and could otherwise stay buffered.
  fflush(stdout);
  if (!interactive) return;
  int c;
  do c = getchar();
  while (c != '\n' && c != EOF);
}
