# The chunk boundaries checked against a second, independent implementation
# (testing/fastcdc_ref.py) and the chunk hashes against b3sum.
zb_add_test(zb_patch.fastcdc_reference
  ${ZB_PYTHON3} ${PROJECT_SOURCE_DIR}/testing/fastcdc_ref.py check
          --zb-chunk $<TARGET_FILE:zb-chunk> --work-dir ${PROJECT_BINARY_DIR}/tmp)
set_tests_properties(zb_patch.fastcdc_reference PROPERTIES LABELS integration TIMEOUT 300)

# The crash tests drive a copy of zb-patch-run linked with the engine copy
# that has its crash points compiled in; the shipped library has none.
add_executable(zb-patch-run-faults ${PROJECT_SOURCE_DIR}/tools/zb_patch_run.cpp)
target_link_libraries(zb-patch-run-faults PRIVATE zb_patch_faults zb_common)
target_compile_definitions(zb-patch-run-faults PRIVATE ZB_VERSION="${PROJECT_VERSION}")
add_dependencies(zb_patch_install_itest zb-patch-run zb-patch-run-faults)
add_dependencies(zb_patch_records_itest zb-patch-run)
add_dependencies(zb_patch_other_volumes_itest zb-patch-run zb-patch-run-faults)
