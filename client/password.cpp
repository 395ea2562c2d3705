// Scrambling and unscrambling of the proxy password.
#include "client/password.h"

#include <cstring>

// Shifts the bytes in place and appends a marker, which alone tells the reverse function there is
// something to undo.
int ScramblePassword(char* text, size_t size) {
  if (text == nullptr) return -1;
  size_t length = strnlen(text, size);
  // Marker and terminator need two bytes; an unterminated buffer gives length == size and fails
  // too.
  if (length + 2 > size) return -1;
  // Checking before the first write keeps a rejected text intact.
  for (size_t i = 0; i < length; i++) {
    uint8_t scrambled = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) + PASSWORD_OFFSET);
    if (scrambled == 0 || scrambled == '\n' || scrambled == '\r') return -1;
  }
  for (size_t i = 0; i < length; i++)
    text[i] = static_cast<char>(static_cast<uint8_t>(text[i]) + PASSWORD_OFFSET);
  text[length] = static_cast<char>(PASSWORD_MARKER);
  text[length + 1] = 0;
  return 0;
}

void UnscramblePassword(char* text) {
  if (text == nullptr) return;
  size_t length = strlen(text);
  if (length == 0 || static_cast<uint8_t>(text[length - 1]) != PASSWORD_MARKER) return;
  text[length - 1] = 0;
  // Modulo 256, 'A' (65) was stored as 60, and 60 - 251 gives 65.
  for (size_t i = 0; i + 1 < length; i++)
    text[i] = static_cast<char>(static_cast<uint8_t>(text[i]) - PASSWORD_OFFSET);
}
