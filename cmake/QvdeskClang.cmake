# What clang 16 needs to build this tree against libstdc++ 12 (the fuzz tree, or any clang build).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()
# libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L. Clang 16 implements what
# that header needs (conditionally trivial special members) but still reports 201907L.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
# Boost 1.74's Asio looks for clang's coroutines only in <experimental/coroutine>, which clang 16
# with libstdc++ 12 does not have; the standard <coroutine> it finds works (the simulator needs it).
add_compile_options(-DBOOST_ASIO_HAS_CO_AWAIT=1)
