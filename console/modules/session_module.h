/* Writing a session module in C.
 *
 *   #include "session_module.h"
 *   static void RunSession(const struct mkd_console_api* console) { ... }
 *   MKD_SESSION_MODULE(RunSession)
 *
 * The session calls the console through the table it is given, as
 * console->Operation(console->ctx, ...) (module_api.h lists them).
 * MKD_SESSION_MODULE defines the module's three exports: the entry point, and
 * the compatibility mark and console version it was built with, which
 * smd-pack copies into the module file's header. The mark comes from
 * module_api_mark.h, which the SDK writes from module_api.h's table when it
 * is built. Build with -fvisibility=hidden (add_session_module does): only
 * these three symbols need to be seen. When the session function returns,
 * the session is over and the console ends the program.
 *
 * C++ modules include session_module.hpp instead.
 */
#ifndef MKD_SESSION_MODULE_H
#define MKD_SESSION_MODULE_H

#ifdef __cplusplus
#error "a C++ session module includes session_module.hpp"
#endif

#include <stddef.h>
#include <stdint.h>

#include "module_api.h"
#include "module_api_mark.h"

#define MKD_SESSION_EXPORT __attribute__((visibility("default")))

/* Whether the console's table is the one this module was built against. The
 * console's loader already refuses a module of another mark; this guards a
 * module started by some other host. */
static inline int mkd_table_matches(const struct mkd_console_api* api) {
  return api != NULL && api->mark == MKD_CONSOLE_API_MARK && api->version == MKD_CONSOLE_API_VERSION &&
         api->struct_size >= sizeof(struct mkd_console_api);
}

/* Defines the module's exports around `fn`, a function taking the table. */
#define MKD_SESSION_MODULE(fn)                                                 \
  MKD_SESSION_EXPORT extern const uint64_t mkd_session_mark;                   \
  MKD_SESSION_EXPORT extern const uint32_t mkd_session_console_version;        \
  MKD_SESSION_EXPORT void mkd_session_main(const struct mkd_console_api* api); \
  const uint64_t mkd_session_mark = MKD_CONSOLE_API_MARK;                      \
  const uint32_t mkd_session_console_version = MKD_CONSOLE_SERVICES_VERSION;   \
  void mkd_session_main(const struct mkd_console_api* api) {                   \
    if (mkd_table_matches(api)) fn(api);                                       \
  }

#endif /* MKD_SESSION_MODULE_H */
