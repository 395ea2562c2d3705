// The interactive configuration: the dialogue on the console that shows every setting's
// current value, checks each answer and writes client.cfg; the answer checks it uses.
#pragma once
#include <cstddef>
#include <cstdint>

// Room for an answer: at most 63 characters are kept, the rest of the line is dropped.
constexpr uint32_t ANSWER_SIZE = 64;
// Room for the proxy password read without echo: at most 62 characters.
constexpr uint32_t PROXY_PASSWORD_INPUT_SIZE = 63;
// The passkey length the dialogue accepts.
constexpr size_t PASSKEY_LENGTH = 32;

// Runs the whole dialogue (identity, service mode, networking, advanced options), saving
// client.cfg after each group, then seeds the pseudo-random generator, loads client.cfg again
// and writes the status page. 0; -1 when the input ended during the dialogue (every question
// after that kept its current value).
int ConfigureInteractively();
// Forgets the dialogue's state (for tests).
void ResetConfigure();

// The dialogue's groups, in the order ConfigureInteractively runs them.
void AskIdentity();
void AskServiceMode();
void AskNetworking();
void AskAdvancedOptions();

// Checks `answer` (a buffer of ANSWER_SIZE bytes) against `count` option texts: an empty answer
// is acceptable (keep); one character matches the option beginning with it in lower case; a
// longer answer matches an option that it begins with, ignoring case. A match replaces the
// answer by the option's text. 1 acceptable; 0 with "Answer given is not valid. Please enter
// one of the listed options.\n" on the console.
int CheckAnswer(char* answer, int count, ...);

// 1 when every byte of `text` is from 32 to 126, else 0.
int IsPrintableText(const char* text);
// Replaces every blank in `text` by an underscore: 1 when one was replaced, else 0.
int SpacesToUnderscores(char* text);
// The mask shown for a stored passkey: one "*" per character, at most ANSWER_SIZE - 1.
void PasskeyMask(char* out, size_t size, const char* passkey);
