/* The console's table as a C module would see it. */
#include <stddef.h>

#include "module_api.h"

_Static_assert(offsetof(struct mkd_console_api, ctx) == 16, "fixed fields come first");
_Static_assert(offsetof(struct mkd_console_api, SetColour) == 24, "the entries follow the fixed fields");

static void Run(const struct mkd_console_api* console) {
  static const char text[] = "from C";
  console->SetColourAndBackground(console->ctx, 15, 1);
  console->PutText(console->ctx, text, sizeof text - 1);
}

mkd_session_entry table_as_c_entry(void) { return Run; }
