# The page's end-to-end program has the local test service publish and offer
# a release of the stand-in game.
if(TARGET e2e_page_e2etest AND TARGET zb-test-game)
  add_dependencies(e2e_page_e2etest zb-test-game)
  target_compile_definitions(e2e_page_e2etest PRIVATE ZB_TEST_GAME="$<TARGET_FILE:zb-test-game>")
endif()

# The recovery program downloads that release while it kills the page.
if(TARGET e2e_recovery_e2etest AND TARGET zb-test-game)
  add_dependencies(e2e_recovery_e2etest zb-test-game)
  target_compile_definitions(e2e_recovery_e2etest PRIVATE ZB_TEST_GAME="$<TARGET_FILE:zb-test-game>")
endif()
# The window's program reads the launcher's window back from the X server.
if(TARGET e2e_window_e2etest)
  target_link_libraries(e2e_window_e2etest PRIVATE zb_test_x11)
endif()

# The update program drives the launcher that make run offers as its update.
if(TARGET e2e_update_e2etest)
  add_dependencies(e2e_update_e2etest zembrithal-launcher-local-update)
  target_compile_definitions(e2e_update_e2etest PRIVATE
    ZB_DEMO_OFFERED_LAUNCHER="$<TARGET_FILE:zembrithal-launcher-local-update>"
    ZB_DEMO_OFFERED_VERSION="${ZB_DEMO_UPDATE_VERSION}")
endif()
