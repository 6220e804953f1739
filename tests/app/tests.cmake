# The install_launcher_update test runs the command in a program of its own,
# which plays the running launcher that the update replaces.
add_executable(app_update_runner ${CMAKE_CURRENT_LIST_DIR}/update_runner.cpp)
target_link_libraries(app_update_runner PRIVATE zb_test_support)
if(TARGET app_update_commands_itest)
  # zb_update_release comes from tests/platform/tests.cmake.
  target_link_libraries(app_update_commands_itest PRIVATE zb_update_release)
  add_dependencies(app_update_commands_itest app_update_runner)
  target_compile_definitions(app_update_commands_itest PRIVATE
    ZB_UPDATE_RUNNER="$<TARGET_FILE:app_update_runner>")
endif()

# The stand-in game that Play starts (also published by testing/local_service.py --game).
add_executable(zb-test-game ${PROJECT_SOURCE_DIR}/testing/test_game.cpp)
# Its window under make run.
target_link_libraries(zb-test-game PRIVATE PkgConfig::X11)
if(TARGET app_play_itest)
  add_dependencies(app_play_itest zb-test-game)
  target_compile_definitions(app_play_itest PRIVATE ZB_TEST_GAME="$<TARGET_FILE:zb-test-game>")
endif()

# The local launcher's compiled-in values (app/config_values.cpp built for
# zembrithal-launcher-local) in place of the production ones.
if(TARGET app_local_config_test)
  target_sources(app_local_config_test PRIVATE $<TARGET_OBJECTS:zb_config_local>)
  target_compile_definitions(app_local_config_test PRIVATE ZB_LOCAL_SERVICE_PORT=${ZB_LOCAL_SERVICE_PORT})
endif()
