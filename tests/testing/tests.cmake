# The stand-in game (testing/test_game.cpp) in its window under Xvfb.
if(TARGET testing_test_game_itest)
  target_link_libraries(testing_test_game_itest PRIVATE zb_test_x11)
  add_dependencies(testing_test_game_itest zb-test-game)
  target_compile_definitions(testing_test_game_itest PRIVATE ZB_TEST_GAME="$<TARGET_FILE:zb-test-game>")
endif()

# The local test service of make run and the end-to-end tests.
zb_add_test(testing_local_service ${ZB_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/local_service_test.py)
set_tests_properties(testing_local_service PROPERTIES LABELS integration TIMEOUT 300
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;ZB_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZB_BINARY_DIR=${PROJECT_BINARY_DIR}")

# The guard every test runs under, and the listing of this build's tests.
if(TARGET testing_test_guard_test)
  add_dependencies(testing_test_guard_test zb-test-guard)
  target_compile_definitions(testing_test_guard_test PRIVATE ZB_TEST_GUARD="$<TARGET_FILE:zb-test-guard>"
                             ZB_CTEST="${CMAKE_CTEST_COMMAND}")
endif()

# The private Secret Service session of the credential tests, which lies in
# the platform layer's support.
if(TARGET testing_secret_session_itest)
  target_link_libraries(testing_secret_session_itest PRIVATE zb_test_support_platform)
endif()
