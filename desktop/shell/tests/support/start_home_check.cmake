# cmake -DHOME_DIR=<folder> -DMODE=prepare|check -P start_home_check.cmake
# prepare: an empty folder; check: fails naming everything found in it.
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE ${HOME_DIR})
  file(MAKE_DIRECTORY ${HOME_DIR})
  return()
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE ${HOME_DIR} ${HOME_DIR}/* ${HOME_DIR}/.*)
if(left)
  list(SORT left)
  list(JOIN left "\n  " text)
  message(FATAL_ERROR "tests wrote into the home they were started with (${HOME_DIR}):\n  ${text}")
endif()
