# VORN_VERSION: `git describe` of the source tree at configure time (a tag, or the project
# version and the commit), or the project version outside git.
set(VORN_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --dirty --match "v[0-9]*"
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE described RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    string(REGEX REPLACE "^v" "" VORN_VERSION "${described}")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=9
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE commit RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0)
      set(VORN_VERSION "${PROJECT_VERSION}+g${commit}")
    endif()
  endif()
endif()
message(STATUS "vorn version ${VORN_VERSION}")
