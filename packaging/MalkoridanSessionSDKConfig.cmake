# The session module SDK of the MALKORIDAN TUTORIAL menu.
#
#   find_package(MalkoridanSessionSDK 1 REQUIRED)
#   add_session_module(NAME MYSESSION SOURCES my_session.cpp TEXTS my_session.txt)
#   add_session_module(NAME MYPAGES TEXTS my_pages.txt)   # texts alone: the pager
#
# Targets: MalkoridanSessionSDK::headers (module_api.h, session_module.hpp)
# and MalkoridanSessionSDK::smd-pack.
include(${CMAKE_CURRENT_LIST_DIR}/MalkoridanSessionSDKTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/session_module.cmake)
