# Run at install time: writes ZB_DESKTOP_OUT from ZB_DESKTOP_IN with Exec set
# to the launcher's full path below the install prefix of this install.
set(_exec "${CMAKE_INSTALL_PREFIX}/${ZB_EXEC_BELOW_PREFIX}")
if(NOT _exec MATCHES "^[A-Za-z0-9_./+-]+$")
  # A quoted argument. The string escape applies first, so a backslash is
  # written as four, and a quote, backtick or dollar behind two.
  string(REPLACE "\\" "\\\\\\\\" _exec "${_exec}")
  foreach(_c "\"" "`" "$")
    string(REPLACE "${_c}" "\\\\${_c}" _exec "${_exec}")
  endforeach()
  string(REPLACE "%" "%%" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
set(ZB_EXEC "${_exec}")
configure_file("${ZB_DESKTOP_IN}" "${ZB_DESKTOP_OUT}" @ONLY)
