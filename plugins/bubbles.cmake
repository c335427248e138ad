vorn_add_plugin(bubbles WRAPPER ${VORN_ROOT}/effects/overlays/bubbles_wrapper.cpp EFFECTS bubbles_effect)
