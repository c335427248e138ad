vorn_add_plugin(page_turn WRAPPER ${VORN_ROOT}/effects/surfaces/page_turn_wrapper.cpp EFFECTS page_turn_effect)
