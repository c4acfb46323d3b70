/* A session module in C: one screen, then Enter ends it. */
#include <string.h>

#include "session_module.h"

static void Put(const struct mkd_console_api* console, const char* text) {
  console->PutText(console->ctx, text, strlen(text));
}

static void Greet(const struct mkd_console_api* console) {
  static const char prompt[] = "Press Enter to end.";
  console->SetColourAndBackground(console->ctx, 15, 1); /* white on blue */
  console->ClearScreen(console->ctx);
  console->MoveCursor(console->ctx, 10, 10);
  Put(console, "Hello from a session written in C.");
  console->MoveCursor(console->ctx, 12, 10);
  console->ReadEntryLine(console->ctx, prompt, sizeof prompt - 1, MKD_PROMPT_SUPPRESSED, MKD_LINE_SUPPRESSED);
  /* Blank for the shell: the program ends when the session returns. */
  console->SetColourAndBackground(console->ctx, 7, 0);
  console->ClearScreen(console->ctx);
}

MKD_SESSION_MODULE(Greet)
