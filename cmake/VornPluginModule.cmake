# vorn_add_plugin_module(<deliverable> <sources...>): the plug-in <deliverable>.vornp, built as
# the suite builds its own: the frame and the picture resource compiled in (Vorn::Plugin), only
# the VornInterface and wrapper classes visible. The sources hold the effect and one
# VORN_PLUGIN line whose record names <deliverable>. The suite's build and the installed
# VornHost package share this file.
function(vorn_add_plugin_module name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE Vorn::Plugin)
  target_compile_definitions(${name} PRIVATE VORN_DELIVERABLE="${name}")
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".vornp"
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
