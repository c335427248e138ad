vorn_add_plugin(layer_man WRAPPER ${VORN_ROOT}/effects/color/layer_man_wrapper.cpp EFFECTS layer_man_effect)
