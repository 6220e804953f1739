# The stand-in game that Play starts (also published by testing/local_service.py --game).
add_executable(zb-test-game ${PROJECT_SOURCE_DIR}/testing/test_game.cpp)
# Its window under make run.
target_link_libraries(zb-test-game PRIVATE PkgConfig::X11)
if(TARGET app_game_play_itest)
  add_dependencies(app_game_play_itest zb-test-game)
  target_compile_definitions(app_game_play_itest PRIVATE ZB_TEST_GAME="$<TARGET_FILE:zb-test-game>")
endif()
