# The install_launcher_update test runs the command in a program of its own,
# which plays the running launcher that the update replaces.
add_executable(app_site_update_runner ${CMAKE_CURRENT_LIST_DIR}/update_runner.cpp)
target_link_libraries(app_site_update_runner PRIVATE zb_test_support_app)
if(TARGET app_site_launcher_update_itest)
  add_dependencies(app_site_launcher_update_itest app_site_update_runner)
  target_compile_definitions(app_site_launcher_update_itest PRIVATE
    ZB_UPDATE_RUNNER="$<TARGET_FILE:app_site_update_runner>")
endif()
