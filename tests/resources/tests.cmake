# The icons, the Windows resource script and the installed desktop
# integration, checked by Python programs with the tools the desktop itself
# uses (desktop-file-validate, appstreamcli, the MinGW resource compiler).
set(_resources_tests ${CMAKE_CURRENT_LIST_DIR})

zb_add_test(resources_icons ${ZB_PYTHON3} ${_resources_tests}/icons_test.py)
set_tests_properties(resources_icons PROPERTIES LABELS unit TIMEOUT 120
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${_resources_tests};ZB_ICONS_DIR=${PROJECT_SOURCE_DIR}/icons")

zb_add_test(resources_windows ${ZB_PYTHON3} ${_resources_tests}/windows_resources_test.py)
set_tests_properties(resources_windows PROPERTIES LABELS unit TIMEOUT 120
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${_resources_tests};ZB_WINDRES=x86_64-w64-mingw32-windres;ZB_RC_FILE=${PROJECT_BINARY_DIR}/packaging/windows/launcher.rc;ZB_ICON_FILE=${PROJECT_SOURCE_DIR}/icons/icon.ico;ZB_PROJECT_VERSION=${PROJECT_VERSION}")

if(TARGET zembrithal-launcher)
  zb_add_test(resources_install ${ZB_PYTHON3} ${_resources_tests}/install_test.py)
  # Installs from the build folder, so one at a time with anything else that does.
  set_tests_properties(resources_install PROPERTIES LABELS integration TIMEOUT 300 RESOURCE_LOCK build_install
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${_resources_tests};ZB_CMAKE=${CMAKE_COMMAND};ZB_BUILD_DIR=${PROJECT_BINARY_DIR};ZB_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZB_PROJECT_VERSION=${PROJECT_VERSION}")
endif()
