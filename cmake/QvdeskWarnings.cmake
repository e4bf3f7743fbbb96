# qvdesk_warnings(target): the project's warning set. Sanitizers, when asked for, apply to every
# target of the tree (support libraries included), set below.
function(qvdesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(QVDESK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(QVDESK_SANITIZE AND QVDESK_SANITIZE_THREAD)
  message(FATAL_ERROR "QVDESK_SANITIZE and QVDESK_SANITIZE_THREAD cannot share a tree")
endif()
if(QVDESK_SANITIZE)
  # A UBSan report ends the process, so that a test cannot pass over one.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QVDESK_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
