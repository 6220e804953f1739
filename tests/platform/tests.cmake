# GTK and its libraries keep process-lifetime allocations that LeakSanitizer
# reports as leaks; only the picker test runs GTK.
if(ZB_SANITIZE)
  set_tests_properties(platform_folder_picker_itest PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# The window shell's test drives a small program of its own, started by
# WebKitWebDriver under Xvfb; it reads the window back from the X server.
add_executable(platform_shell_test_app ${CMAKE_CURRENT_LIST_DIR}/shell_test_app.cpp)
target_link_libraries(platform_shell_test_app PRIVATE zb_test_support_platform)
if(TARGET platform_shell_itest)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_dependencies(platform_shell_itest platform_shell_test_app)
  target_compile_definitions(platform_shell_itest PRIVATE
    ZB_SHELL_TEST_APP="$<TARGET_FILE:platform_shell_test_app>")
  target_link_libraries(platform_shell_itest PRIVATE zb_test_x11 PkgConfig::CURL)
  if(ZB_SANITIZE)
    set_tests_properties(platform_shell_itest PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()

# The self-update tests drive a program that plays the running launcher.
add_executable(platform_updater_runner ${CMAKE_CURRENT_LIST_DIR}/updater_runner.cpp)
target_link_libraries(platform_updater_runner PRIVATE zb_platform zb_common)
if(TARGET platform_updater_itest)
  add_dependencies(platform_updater_itest platform_updater_runner)
  target_compile_definitions(platform_updater_itest PRIVATE
    ZB_UPDATER_RUNNER="$<TARGET_FILE:platform_updater_runner>")
endif()

# The process tests start the stand-in game of tests/app/game/tests.cmake.
if(TARGET platform_process_test)
  add_dependencies(platform_process_test zb-test-game)
  target_compile_definitions(platform_process_test PRIVATE ZB_TEST_GAME="$<TARGET_FILE:zb-test-game>")
endif()
