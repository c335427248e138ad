vorn_add_plugin(tiler WRAPPER ${VORN_ROOT}/effects/breakup/tiler_wrapper.cpp EFFECTS tiler_effect)
