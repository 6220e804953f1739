# The chunk boundaries checked against a second, independent implementation
# (testing/fastcdc_ref.py) and the chunk hashes against b3sum.
add_test(NAME zb_patch.fastcdc_reference
  COMMAND python3 ${PROJECT_SOURCE_DIR}/testing/fastcdc_ref.py check
          --zb-chunk $<TARGET_FILE:zb-chunk> --work-dir ${PROJECT_BINARY_DIR}/tmp)
set_tests_properties(zb_patch.fastcdc_reference PROPERTIES LABELS integration TIMEOUT 300)
