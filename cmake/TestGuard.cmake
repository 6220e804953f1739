# Every test of every build tree runs under zb-test-guard
# (testing/test_guard.cpp): a test program that leaves a process running
# fails, naming it, instead of holding ctest's pipe until the time limit.
# It is built without the sanitizers and the fuzzer: it only watches.
add_executable(zb-test-guard ${PROJECT_SOURCE_DIR}/testing/test_guard.cpp)
set_property(TARGET zb-test-guard PROPERTY COMPILE_OPTIONS -Wall -Wextra -Wpedantic)
set_property(TARGET zb-test-guard PROPERTY LINK_OPTIONS "")

# zb_add_test(NAME COMMAND...): add_test under the guard. A program built
# here is named by $<TARGET_FILE:...>, as the guard comes first.
function(zb_add_test name)
  add_test(NAME ${name} COMMAND zb-test-guard ${ARGN})
endfunction()
