vorn_add_plugin(rain WRAPPER ${VORN_ROOT}/effects/overlays/rain_wrapper.cpp EFFECTS rain_effect)
