# add_session_module(NAME <name> SOURCES <src>... TEXTS <file> OUTPUT_DIR <dir>
#                    [NEEDS <processor feature>] [CONSOLE_VERSION <n>])
#
# Builds a session module's code as a shared object and packs it with its
# texts into <OUTPUT_DIR>/<name>.SMD. The code sees only the module headers
# (module_api.h, session_module.hpp), copied into a directory of their own so
# that nothing else of the console can be included by mistake, and links
# against no part of the console: it reaches the console only through the
# table it is handed. Symbols are hidden except the three that
# MKD_SESSION_MODULE exports.
#
# Targets: smd_<name> (the .SMD, part of `all`) and smd_<name>_code (the
# shared object). The target smd_<name> carries the properties SMD_FILE and
# CODE_FILE with the paths of both.
include_guard(GLOBAL)

# A cache entry so that the function sees it from every directory.
set(MKD_MODULE_SDK_DIR ${CMAKE_BINARY_DIR}/module-sdk CACHE INTERNAL "headers a session module is built against")
configure_file(${PROJECT_SOURCE_DIR}/console/module_api.h ${MKD_MODULE_SDK_DIR}/module_api.h COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/console/session_module.hpp ${MKD_MODULE_SDK_DIR}/session_module.hpp COPYONLY)

function(add_session_module)
  cmake_parse_arguments(PARSE_ARGV 0 SM "" "NAME;TEXTS;OUTPUT_DIR;NEEDS;CONSOLE_VERSION" "SOURCES")
  if(NOT SM_NAME OR NOT SM_SOURCES OR NOT SM_TEXTS OR NOT SM_OUTPUT_DIR)
    message(FATAL_ERROR "add_session_module: NAME, SOURCES, TEXTS and OUTPUT_DIR are required")
  endif()
  if(SM_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_session_module: unknown arguments ${SM_UNPARSED_ARGUMENTS}")
  endif()

  set(code smd_${SM_NAME}_code)
  add_library(${code} MODULE ${SM_SOURCES})
  set_target_properties(${code} PROPERTIES
    OUTPUT_NAME ${SM_NAME}
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/session-code
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${code} PRIVATE ${MKD_MODULE_SDK_DIR})
  target_compile_options(${code} PRIVATE ${MKD_WARNING_FLAGS})
  # Every symbol resolved when the module is linked, so that none is taken
  # from the program that loads it. Sanitizer runtimes are the exception:
  # with some compilers the program alone carries them.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${code} PRIVATE -Wl,--no-undefined)
  endif()
  # A module runs from an anonymous memory file, where no debugger looks for
  # its debug information; outside debug builds it is left out of the file.
  target_link_options(${code} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wl,--strip-debug>)

  get_filename_component(texts ${SM_TEXTS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(smd ${SM_OUTPUT_DIR}/${SM_NAME}.SMD)
  set(pack_args --code $<TARGET_FILE:${code}> --texts ${texts} --output ${smd})
  if(SM_NEEDS)
    list(APPEND pack_args --needs ${SM_NEEDS})
  endif()
  if(DEFINED SM_CONSOLE_VERSION)
    list(APPEND pack_args --console-version ${SM_CONSOLE_VERSION})
  endif()
  add_custom_command(
    OUTPUT ${smd}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SM_OUTPUT_DIR}
    COMMAND smd-pack ${pack_args}
    DEPENDS smd-pack ${code} ${texts}
    COMMENT "Packing session module ${SM_NAME}.SMD"
    VERBATIM)
  add_custom_target(smd_${SM_NAME} ALL DEPENDS ${smd})
  set_target_properties(smd_${SM_NAME} PROPERTIES SMD_FILE ${smd} CODE_FILE $<TARGET_FILE:${code}>)
endfunction()
