# The session module SDK of the MALKORIDAN TUTORIAL menu.
#
#   find_package(MalkoridanSessionSDK 1 REQUIRED)
#   add_session_module(NAME MYSESSION SOURCES my_session.cpp TEXTS my_session.txt)
#   add_session_module(NAME MYPAGES TEXTS my_pages.txt)   # texts alone: the pager
#   add_session_test(NAME my_first_screen KEYS "1<Enter>" EXPECT "My title")
#
# Targets: MalkoridanSessionSDK::headers (module_api.h, session_module.hpp,
# session_module.h, module_api_mark.h), MalkoridanSessionSDK::smd-pack and
# MalkoridanSessionSDK::smd-run.
include(${CMAKE_CURRENT_LIST_DIR}/MalkoridanSessionSDKTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/session_module.cmake)
