# Stages the web interface's e2e build for the screen-reader checks: the theme
# gallery becomes the start page, with the checks' key hooks added.
# cmake -DSRC=<.output/e2e> -DDEST=<folder> -DHOOKS=<page_hooks.js> -P stage_gallery.cmake
foreach(var SRC DEST HOOKS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage_gallery: ${var} is not set")
  endif()
endforeach()
set(gallery ${SRC}/e2e/theme-gallery.html)
if(NOT EXISTS ${gallery})
  message(FATAL_ERROR "stage_gallery: ${gallery} is missing (npm run build:e2e)")
endif()

file(REMOVE_RECURSE ${DEST})
file(COPY ${SRC}/ DESTINATION ${DEST})
file(COPY ${HOOKS} DESTINATION ${DEST})
get_filename_component(hooks_name ${HOOKS} NAME)

file(READ ${gallery} page)
string(FIND "${page}" "</body>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "stage_gallery: no </body> in ${gallery}")
endif()
string(REPLACE "</body>" "<script src=\"/${hooks_name}\"></script>\n</body>" page "${page}")
file(WRITE ${DEST}/index.html "${page}")
