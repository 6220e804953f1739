# The stand-in game (testing/test_game.cpp) in its window under Xvfb.
if(TARGET testing_test_game_itest)
  target_link_libraries(testing_test_game_itest PRIVATE zb_test_x11)
  add_dependencies(testing_test_game_itest zb-test-game)
  target_compile_definitions(testing_test_game_itest PRIVATE ZB_TEST_GAME="$<TARGET_FILE:zb-test-game>")
endif()

# The local test service of make run and the end-to-end tests.
add_test(NAME testing_local_service COMMAND ${ZB_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/local_service_test.py)
set_tests_properties(testing_local_service PROPERTIES LABELS integration TIMEOUT 300
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;ZB_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZB_BINARY_DIR=${PROJECT_BINARY_DIR}")
