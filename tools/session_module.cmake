# add_session_module(NAME <name> [TEXTS <file>] [SOURCES <src>...]
#                    [OUTPUT_DIR <dir>] [NEEDS <processor feature>]
#                    [CONSOLE_VERSION <n>] [NATIVE_ONLY])
#
# Makes the session module <OUTPUT_DIR>/<name>.SMD (OUTPUT_DIR defaults to the
# current binary directory) from the module's own code (SOURCES: C++ or C)
# and its texts file, if it has one. Without SOURCES the module is the pager
# the sample sessions are: the texts alone make the session (see
# docs/authoring.md), so TEXTS is then required.
#
# The file carries the code in both forms, the x86-64 shared object the
# terminal menu runs and the WebAssembly side module the browser build runs,
# when Emscripten's compilers (emcc, em++) are found and MKD_SESSION_WASM is
# ON (the default); otherwise, or with NATIVE_ONLY, the shared object alone.
# A module made from texts alone carries the pager in the forms smd-pack has
# it in.
#
# The code sees only the module headers (module_api.h, session_module.hpp,
# session_module.h and module_api_mark.h)
# and links against no part of the console: it reaches the console only
# through the table it is handed. Symbols are hidden except the three that
# MKD_SESSION_MODULE exports, and the C++ runtime is linked into the module
# (only what it uses), so that starting it maps no shared C++ library.
#
# add_session_test(NAME <test> [KEYS <keys>] [EXPECT <text>...]
#                  [EXPECT_NOT <text>...] [STATUS <n>] [DIR <dir> | MODULE <file>])
#
# Adds a CTest test that runs smd-run on the module files in <dir> (the
# current binary directory by default, where add_session_module writes
# them) or on the one module <file>, types <keys> (smd-run(1)), and passes
# when the program ends with status <n> (0 by default) and the last screen
# shows every EXPECT <text> and none of the EXPECT_NOT ones. Without KEYS the program finds the end of its input at
# its first wait for a key. No terminal is needed.
#
# Targets: smd_<name> (the .SMD, part of `all`) and, with SOURCES,
# smd_<name>_code (the shared object). The target smd_<name> carries the
# properties SMD_FILE, CODE_FILE (empty for a texts-only module) and
# WASM_CODE_FILE (empty when the module has no side module of its own).
#
# The same file serves this source tree and an installed SDK
# (find_package(MalkoridanSessionSDK)): both provide the targets
# MalkoridanSessionSDK::headers and MalkoridanSessionSDK::smd-pack.
include_guard(GLOBAL)

if(NOT TARGET MalkoridanSessionSDK::headers)
  # This source tree: the headers are copied into a directory of their own so
  # that nothing else of the console can be included by mistake.
  set(MKD_MODULE_SDK_DIR ${CMAKE_BINARY_DIR}/module-sdk CACHE INTERNAL "headers a session module is built against")
  configure_file(${PROJECT_SOURCE_DIR}/console/modules/module_api.h ${MKD_MODULE_SDK_DIR}/module_api.h COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/console/modules/session_module.hpp ${MKD_MODULE_SDK_DIR}/session_module.hpp COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/console/modules/session_module.h ${MKD_MODULE_SDK_DIR}/session_module.h COPYONLY)
  # The mark as a C constant, written by a program that includes the table's
  # header: the compiler computes it, as for C++ modules.
  add_executable(api-mark-header ${PROJECT_SOURCE_DIR}/tools/api_mark_header.cpp)
  target_include_directories(api-mark-header PRIVATE ${PROJECT_SOURCE_DIR}/console/modules)
  set_target_properties(api-mark-header PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  add_custom_command(OUTPUT ${MKD_MODULE_SDK_DIR}/module_api_mark.h
    COMMAND api-mark-header ${MKD_MODULE_SDK_DIR}/module_api_mark.h
    DEPENDS api-mark-header ${PROJECT_SOURCE_DIR}/console/modules/module_api.h
    COMMENT "Writing the compatibility mark for C modules" VERBATIM)
  add_custom_target(mkd_module_api_mark ALL DEPENDS ${MKD_MODULE_SDK_DIR}/module_api_mark.h)
  add_library(mkd_module_sdk INTERFACE)
  target_include_directories(mkd_module_sdk INTERFACE
    $<BUILD_INTERFACE:${MKD_MODULE_SDK_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/malkoridan>)
  target_compile_features(mkd_module_sdk INTERFACE cxx_std_17)
  set_target_properties(mkd_module_sdk PROPERTIES EXPORT_NAME headers)
  add_library(MalkoridanSessionSDK::headers ALIAS mkd_module_sdk)
endif()

# Whether modules carry their own C++ runtime: this tree's choice, or, for
# an installed SDK, always unless the project builds with sanitizers (whose
# runtimes want the shared library).
if(NOT DEFINED MKD_STATIC_CXX_RUNTIME)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(MKD_STATIC_CXX_RUNTIME OFF)
  else()
    set(MKD_STATIC_CXX_RUNTIME ON)
  endif()
endif()

# The WebAssembly form, built by Emscripten's own compilers beside the host's
# (a build configured for this machine cannot compile for another with its
# own compiler).
option(MKD_SESSION_WASM "Build session modules in their WebAssembly form too, when Emscripten is found" ON)
if(MKD_SESSION_WASM)
  find_program(MKD_EMCC emcc DOC "Emscripten's C compiler, for session modules' WebAssembly form")
  find_program(MKD_EMXX em++ DOC "Emscripten's C++ compiler, for session modules' WebAssembly form")
endif()

# Sets <out> to whether session modules are built in their WebAssembly form.
function(mkd_session_wasm_enabled out)
  if(MKD_SESSION_WASM AND MKD_EMCC AND MKD_EMXX)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# mkd_add_session_wasm(<native target> <output.wasm> <source>...): the
# command that makes the side module <output.wasm> from the sources of the
# shared object <native target>, with its include directories and
# definitions, as the browser build's loader takes it: shared memory
# (-pthread), position-independent, hidden symbols but for the module's
# exports, -sSIDE_MODULE=1. The target that depends on <output.wasm> builds
# it.
function(mkd_add_session_wasm native output)
  get_filename_component(work ${output} NAME_WE)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/session-code/${work}.wasm-objects)
  set(includes "$<TARGET_PROPERTY:${native},INCLUDE_DIRECTORIES>")
  set(definitions "$<TARGET_PROPERTY:${native},COMPILE_DEFINITIONS>")
  # No ";" inside a generator expression: a list would split it.
  set(optimise "$<IF:$<CONFIG:Debug>,-O0,-O2>" "$<$<CONFIG:Debug>:-g>")
  set(flags -pthread -fPIC -fvisibility=hidden ${optimise}
    "$<$<BOOL:${includes}>:-I$<JOIN:${includes},$<SEMICOLON>-I>>"
    "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},$<SEMICOLON>-D>>")
  # The warnings of the shared object's build, less GCC's own.
  set(warnings ${MKD_WARNING_FLAGS})
  list(REMOVE_ITEM warnings -Wno-restrict)
  set(cxx_standard 17)
  if(CMAKE_CXX_STANDARD GREATER 17)
    set(cxx_standard ${CMAKE_CXX_STANDARD})
  endif()
  # The compilers' own list of the headers an object was made from, where
  # the generator reads one.
  set(use_depfile OFF)
  if(CMAKE_GENERATOR MATCHES "Ninja" OR NOT CMAKE_VERSION VERSION_LESS 3.20)
    set(use_depfile ON)
  endif()
  set(objects)
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(name ${source} NAME)
    set(object ${work}/${name}.o)
    if(source MATCHES "\\.c$")
      set(compile ${MKD_EMCC})
      if(CMAKE_C_STANDARD)
        list(APPEND compile -std=c${CMAKE_C_STANDARD})
      endif()
    else()
      set(compile ${MKD_EMXX} -std=c++${cxx_standard} -fvisibility-inlines-hidden)
    endif()
    set(depends_on_headers IMPLICIT_DEPENDS CXX ${source})
    if(use_depfile)
      list(APPEND compile -MD -MF ${object}.d)
      set(depends_on_headers DEPFILE ${object}.d)
    endif()
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${compile} ${flags} ${warnings} -c ${source} -o ${object}
      DEPENDS ${source}
      ${depends_on_headers}
      COMMENT "Compiling ${name} to WebAssembly"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
    COMMAND ${MKD_EMXX} -pthread -sSIDE_MODULE=1 -Wno-experimental ${optimise} ${objects} -o ${output}
    DEPENDS ${objects}
    COMMENT "Linking the side module ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()

# A session module's shared object from `sources`, with the properties every
# module needs. Used for the authors' modules and for the pager itself.
function(mkd_add_session_code target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE MalkoridanSessionSDK::headers)
  if(TARGET mkd_module_api_mark)
    add_dependencies(${target} mkd_module_api_mark)
  endif()
  if(MKD_WARNING_FLAGS)
    target_compile_options(${target} PRIVATE ${MKD_WARNING_FLAGS})
  endif()
  # Every symbol resolved when the module is linked, so that none is taken
  # from the program that loads it. Sanitizer runtimes are the exception:
  # with some compilers the program alone carries them.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(MKD_STATIC_CXX_RUNTIME)
    # The runtime's symbols stay inside the module (--exclude-libs), and
    # what the module does not use is left out of it.
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    target_link_options(${target} PRIVATE
      -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--gc-sections)
  endif()
  # A module runs from an anonymous memory file, where no debugger looks for
  # its debug information; outside debug builds it is left out of the file.
  target_link_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wl,--strip-debug>)
endfunction()

function(add_session_module)
  cmake_parse_arguments(PARSE_ARGV 0 SM "NATIVE_ONLY" "NAME;TEXTS;OUTPUT_DIR;NEEDS;CONSOLE_VERSION" "SOURCES")
  if(NOT SM_NAME)
    message(FATAL_ERROR "add_session_module: NAME is required")
  endif()
  if(NOT SM_TEXTS AND NOT SM_SOURCES)
    message(FATAL_ERROR "add_session_module: ${SM_NAME}: TEXTS or SOURCES is required (the pager needs texts)")
  endif()
  if(SM_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_session_module: unknown arguments ${SM_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT SM_OUTPUT_DIR)
    set(SM_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  # The packer: the target built in this tree, or the installed program.
  get_target_property(pack MalkoridanSessionSDK::smd-pack ALIASED_TARGET)
  set(pack_quiet OFF)
  if(pack)
    set(pack_quiet ON)
    set(pack_depends ${pack})
  else()
    set(pack MalkoridanSessionSDK::smd-pack)
    set(pack_depends $<TARGET_FILE:${pack}>)
  endif()

  if(SM_TEXTS)
    get_filename_component(texts ${SM_TEXTS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    # Code that needs no texts: the module's texts section is empty.
    set(texts ${CMAKE_CURRENT_BINARY_DIR}/session-code/no-texts.txt)
    if(NOT EXISTS ${texts})
      file(WRITE ${texts} "")
    endif()
  endif()
  set(smd ${SM_OUTPUT_DIR}/${SM_NAME}.SMD)
  set(pack_args --texts ${texts} --output ${smd})
  # In this tree the packer keeps the build to its one progress line (its
  # test modules have names the menu never opens, on purpose); an author's
  # build shows what it wrote and a warning for such a name.
  if(pack_quiet)
    list(PREPEND pack_args --quiet)
  endif()
  set(code_file "")
  set(wasm_file "")
  if(SM_SOURCES)
    set(code smd_${SM_NAME}_code)
    mkd_add_session_code(${code} ${SM_SOURCES})
    set_target_properties(${code} PROPERTIES
      OUTPUT_NAME ${SM_NAME}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/session-code)
    list(APPEND pack_args --code $<TARGET_FILE:${code}>)
    list(APPEND pack_depends ${code})
    set(code_file $<TARGET_FILE:${code}>)
    mkd_session_wasm_enabled(wasm)
    if(wasm AND NOT SM_NATIVE_ONLY)
      set(wasm_file ${CMAKE_CURRENT_BINARY_DIR}/session-code/${SM_NAME}.wasm)
      mkd_add_session_wasm(${code} ${wasm_file} ${SM_SOURCES})
      list(APPEND pack_args --code ${wasm_file})
      list(APPEND pack_depends ${wasm_file})
    endif()
  endif()
  if(SM_NEEDS)
    list(APPEND pack_args --needs ${SM_NEEDS})
  endif()
  if(DEFINED SM_CONSOLE_VERSION)
    list(APPEND pack_args --console-version ${SM_CONSOLE_VERSION})
  endif()
  add_custom_command(
    OUTPUT ${smd}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SM_OUTPUT_DIR}
    COMMAND ${pack} ${pack_args}
    DEPENDS ${pack_depends} ${texts}
    COMMENT "Packing session module ${SM_NAME}.SMD"
    VERBATIM)
  add_custom_target(smd_${SM_NAME} ALL DEPENDS ${smd})
  if(wasm_file AND TARGET mkd_module_api_mark)
    add_dependencies(smd_${SM_NAME} mkd_module_api_mark)  # C sources include it
  endif()
  set_target_properties(smd_${SM_NAME} PROPERTIES SMD_FILE ${smd} CODE_FILE "${code_file}"
    WASM_CODE_FILE "${wasm_file}")
endfunction()

set(MKD_SESSION_TEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/session_test.cmake CACHE INTERNAL "the script of add_session_test")

function(add_session_test)
  cmake_parse_arguments(PARSE_ARGV 0 ST "" "NAME;KEYS;DIR;MODULE;STATUS" "EXPECT;EXPECT_NOT")
  if(NOT ST_NAME)
    message(FATAL_ERROR "add_session_test: NAME is required")
  endif()
  if(ST_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_session_test: unknown arguments ${ST_UNPARSED_ARGUMENTS}")
  endif()
  if(ST_DIR AND ST_MODULE)
    message(FATAL_ERROR "add_session_test: ${ST_NAME}: DIR or MODULE, not both")
  endif()
  if(ST_MODULE)
    get_filename_component(run_path ${ST_MODULE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  elseif(ST_DIR)
    get_filename_component(run_path ${ST_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  else()
    set(run_path ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT DEFINED ST_STATUS)
    set(ST_STATUS 0)
  endif()
  # The test's words go into a file of their own, in bracket arguments, so
  # that no character of the keys or the texts is taken as CMake's.
  set(case ${CMAKE_CURRENT_BINARY_DIR}/session-tests/${ST_NAME}.cmake)
  set(body "set(RUN_PATH [==[${run_path}]==])\nset(KEYS [==[${ST_KEYS}]==])\nset(EXPECT_STATUS ${ST_STATUS})\n")
  string(APPEND body "set(EXPECT_TEXTS)\n")
  foreach(text IN LISTS ST_EXPECT)
    string(APPEND body "list(APPEND EXPECT_TEXTS [==[${text}]==])\n")
  endforeach()
  string(APPEND body "set(REJECT_TEXTS)\n")
  foreach(text IN LISTS ST_EXPECT_NOT)
    string(APPEND body "list(APPEND REJECT_TEXTS [==[${text}]==])\n")
  endforeach()
  file(WRITE ${case} "${body}")
  add_test(NAME ${ST_NAME}
    COMMAND ${CMAKE_COMMAND} -DSMD_RUN=$<TARGET_FILE:MalkoridanSessionSDK::smd-run> -DCASE=${case}
            -P ${MKD_SESSION_TEST_SCRIPT})
endfunction()
