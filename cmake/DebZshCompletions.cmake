# Runs inside cpack after the staging install: moves the zsh completion from site-functions
# (right for /usr/local) to vendor-completions, where Debian's zsh looks under /usr.
file(GLOB_RECURSE staged LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/zsh/site-functions/_qvdesk-cli")
foreach(file IN LISTS staged)
  get_filename_component(site "${file}" DIRECTORY)
  get_filename_component(zsh "${site}" DIRECTORY)
  file(MAKE_DIRECTORY "${zsh}/vendor-completions")
  file(RENAME "${file}" "${zsh}/vendor-completions/_qvdesk-cli")
  file(GLOB left "${site}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${site}")
  endif()
endforeach()
