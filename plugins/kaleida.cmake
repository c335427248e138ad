vorn_add_plugin(kaleida WRAPPER ${VORN_ROOT}/effects/breakup/kaleida_wrapper.cpp EFFECTS kaleida_effect)
