# GTK and its libraries keep process-lifetime allocations that LeakSanitizer
# reports as leaks; only the picker test runs GTK.
if(ZB_SANITIZE)
  set_tests_properties(platform_folder_picker_itest PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
