# Helpers that give every effect, plug-in, test and benchmark one line each.

set(VORN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
include(${CMAKE_CURRENT_LIST_DIR}/VornPluginModule.cmake)
define_property(GLOBAL PROPERTY VORN_EFFECT_LIBS BRIEF_DOCS "effect libraries" FULL_DOCS "effect libraries")
define_property(GLOBAL PROPERTY VORN_PLUGINS BRIEF_DOCS "plug-in targets" FULL_DOCS "plug-in targets")
define_property(GLOBAL PROPERTY VORN_PLUGIN_EFFECTS BRIEF_DOCS "deliverable:effect of every plug-in"
                FULL_DOCS "deliverable:effect of every plug-in")

# vorn_add_effect(<target> <sources...>): the host-free algorithm of one or more effects.
function(vorn_add_effect target)
  add_library(${target} STATIC ${ARGN})
  target_link_libraries(${target} PUBLIC vorn_frame_core)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY VORN_EFFECT_LIBS ${target})
endfunction()

# vorn_add_plugin(<deliverable> EFFECT <effect> CLASS <wrapper class>): one deliverable, all of
# it from the PluginSpec record <effect>::kPlugin in <effect>.h of the library <effect>_effect: the
# <deliverable>.vornp plug-in, whose wrapper is the frame's under <wrapper class>, and the
# frei0r module vorn_<deliverable> (built in frei0r/ from the same record).
# WRAPPER <file> in place of CLASS: a plug-in with readers of its own, <file> holding its
# VORN_PLUGIN line and hooks. TEST_ONLY: for the tests alone (test-plugins/, no frei0r module).
function(vorn_add_plugin name)
  cmake_parse_arguments(P "TEST_ONLY" "EFFECT;CLASS;WRAPPER" "" ${ARGN})
  if(P_WRAPPER)
    set(source ${P_WRAPPER})
  else()
    set(DELIVERABLE ${name})
    set(HEADER ${P_EFFECT}.h)
    set(RECORD ${P_EFFECT}::kPlugin)
    set(CLASS ${P_CLASS})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}_plugin.cpp)
    configure_file(${VORN_ROOT}/cmake/plugin_entry.cpp.in ${source} @ONLY)
  endif()
  vorn_add_plugin_module(${name} ${source})
  if(P_EFFECT)
    target_link_libraries(${name} PRIVATE ${P_EFFECT}_effect)
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VORN_PLUGIN_DIR})
  if(P_TEST_ONLY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-plugins)
  else()
    set_property(GLOBAL APPEND PROPERTY VORN_PLUGINS ${name})
    set_property(GLOBAL APPEND PROPERTY VORN_PLUGIN_EFFECTS ${name}:${P_EFFECT})
  endif()
  add_dependencies(vorn_all_plugins ${name})
endfunction()

# vorn_add_tests(<target> SOURCES <files...> LIBS <libs...>): a GoogleTest binary registered with CTest.
function(vorn_add_tests target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} vorn_testkit GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    VORN_PLUGIN_DIR="${VORN_PLUGIN_DIR}" VORN_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test-plugins"
    VORN_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(${target} vorn_all_plugins)
  include(GoogleTest)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
