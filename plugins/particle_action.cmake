vorn_add_plugin(particle_action WRAPPER ${VORN_ROOT}/effects/ball_action/particle_action_wrapper.cpp EFFECTS particle_action_effect)
