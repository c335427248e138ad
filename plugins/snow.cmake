vorn_add_plugin(snow WRAPPER ${VORN_ROOT}/effects/overlays/snow_wrapper.cpp EFFECTS snow_effect)
