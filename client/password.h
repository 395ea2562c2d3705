// Scrambling of the proxy password kept in client.cfg: every byte is shifted by a fixed
// offset and a marker byte outside printable ASCII is appended. This hides the password from a
// glance, nothing more; client.cfg itself is readable by its owner only.
#pragma once
#include <cstddef>
#include <cstdint>

// The byte appended to a scrambled password.
constexpr uint8_t PASSWORD_MARKER = 0x7F;
// The offset added to every byte (modulo 256). It is -5: the bytes it turns into a zero, a line
// feed or a carriage return are control characters that no typed password holds.
constexpr uint8_t PASSWORD_OFFSET = 251;

// Scrambles `text` in place in its buffer of `size` bytes, which needs room for the marker:
// 0; -1 (text unchanged) when it does not fit, a pointer is null, or the text holds one of the
// three control bytes that would scramble into a zero, a line feed or a carriage return (and so
// could not be stored). An empty text becomes the marker alone.
int ScramblePassword(char* text, size_t size);
// Undoes ScramblePassword in place when `text` ends with the marker; any other text is left as
// it is.
void UnscramblePassword(char* text);
