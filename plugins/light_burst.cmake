vorn_add_plugin(light_burst WRAPPER ${VORN_ROOT}/effects/light/light_burst_wrapper.cpp EFFECTS light_burst_effect)
