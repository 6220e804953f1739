# The official BLAKE3 C implementation, compiled from the sources that
# librust-blake3-dev installs; override with -DBLAKE3_C_DIR=...
if(NOT BLAKE3_C_DIR)
  file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
  if(NOT _blake3_dirs)
    message(FATAL_ERROR "BLAKE3 C sources not found: apt-get install librust-blake3-dev")
  endif()
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 _blake3_dir)
  set(BLAKE3_C_DIR "${_blake3_dir}" CACHE PATH "BLAKE3 C sources")
endif()
set(_b3 "${BLAKE3_C_DIR}")
add_library(blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC "${_b3}")
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Fast in debug and fuzz builds too; the fuzzers do not need to look inside it.
target_compile_options(blake3 PRIVATE -O3 -fno-sanitize=all)
add_library(blake3::blake3 ALIAS blake3)
