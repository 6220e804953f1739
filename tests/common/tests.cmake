# A dropped result must not build. The test compiles a unit that drops one
# with the build's compile options and passes only on that refusal.
get_property(_zb_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
list(FILTER _zb_options EXCLUDE REGEX "^\\$<")
zb_add_test(common_dropped_result
  ${CMAKE_CXX_COMPILER} -std=c++23 -fsyntax-only ${_zb_options} -I${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_LIST_DIR}/dropped_result.cpp)
set_tests_properties(common_dropped_result PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "dropped_result\\.cpp:13:.*Werror=unused-result")
