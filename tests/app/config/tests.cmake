# The local launcher's compiled-in values (app/config/config_values.cpp built for
# zembrithal-launcher-local) in place of the production ones.
if(TARGET app_config_local_config_test)
  target_sources(app_config_local_config_test PRIVATE $<TARGET_OBJECTS:zb_config_local>)
  target_compile_definitions(app_config_local_config_test PRIVATE ZB_LOCAL_SERVICE_PORT=${ZB_LOCAL_SERVICE_PORT})
endif()
