# qvdesk_warnings(target): the project's warning set (and sanitizers when asked for).
function(qvdesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(QVDESK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(QVDESK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

if(QVDESK_SANITIZE AND QVDESK_SANITIZE_THREAD)
  message(FATAL_ERROR "QVDESK_SANITIZE and QVDESK_SANITIZE_THREAD cannot share a tree")
endif()
# ThreadSanitizer misses races in code it did not instrument and misreads the locks taken there:
# every target of the tree is built with it, support libraries included.
if(QVDESK_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# qvdesk_light_debug_info(source...): line tables only (-g1) in RelWithDebInfo for the few
# translation units that expand Boost.Asio and Beast. Full debug information there costs about
# 40 % of their compile time and twice the memory (near 4 GB for the simulator's DXtrade
# server); backtraces and sanitizer reports still show file and line. Debug builds keep it all.
function(qvdesk_light_debug_info)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()
