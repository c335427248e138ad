vorn_add_plugin(flow_motion WRAPPER ${VORN_ROOT}/effects/surfaces/flow_motion_wrapper.cpp EFFECTS flow_motion_effect)
