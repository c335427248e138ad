vorn_add_plugin(scatterize WRAPPER ${VORN_ROOT}/effects/breakup/scatterize_wrapper.cpp EFFECTS scatterize_effect)
