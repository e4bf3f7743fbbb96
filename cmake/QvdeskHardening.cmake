# Hardening of every optimised build (Release, which the .deb is built from, RelWithDebInfo and
# MinSizeRel): the stack protector, _FORTIFY_SOURCE=2 (not beside the sanitizers, whose
# interceptors the checked functions would go around) and full RELRO with immediate binding, so
# the relocations are read-only before main runs. Debian's g++ builds position-independent
# executables by itself. Debug builds keep none of it: _FORTIFY_SOURCE needs optimisation.
string(TOLOWER "${CMAKE_BUILD_TYPE}" _qvdesk_build_type)
set(QVDESK_HARDENED OFF)
set(QVDESK_FORTIFIED OFF)
if(_qvdesk_build_type MATCHES "^(release|relwithdebinfo|minsizerel)$")
  set(QVDESK_HARDENED ON)
  add_compile_options(-fstack-protector-strong)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  if(NOT QVDESK_SANITIZE AND NOT QVDESK_SANITIZE_THREAD AND NOT QVDESK_BUILD_FUZZ)
    set(QVDESK_FORTIFIED ON)
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endif()
