# The browser build's toolchain: Debian's Emscripten. Its JavaScript tools
# find their own modules only through NODE_PATH, where Debian's node-*
# packages install them; `make web` exports it for the build as well.
if(NOT DEFINED ENV{NODE_PATH})
  set(ENV{NODE_PATH} /usr/share/nodejs)
endif()
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
