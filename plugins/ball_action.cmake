vorn_add_plugin(ball_action WRAPPER ${VORN_ROOT}/effects/ball_action/ball_action_wrapper.cpp EFFECTS ball_action_effect)
