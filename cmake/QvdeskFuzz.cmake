# The fuzz configuration: clang 16 or later, every target of the tree instrumented for
# libFuzzer's coverage and checked by ASan and UBSan. Only the fuzz targets link libFuzzer's own
# main (fuzz/CMakeLists.txt); tests and tools built in this tree still run as usual.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "QVDESK_BUILD_FUZZ needs clang 16 or later (packages clang-16 and "
                      "libclang-rt-16-dev); configure with -DCMAKE_CXX_COMPILER=clang++-16, as "
                      "scripts/fuzz does. Found ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}.")
endif()
if(QVDESK_SANITIZE OR QVDESK_SANITIZE_THREAD)
  message(FATAL_ERROR "QVDESK_BUILD_FUZZ brings its own sanitizers: leave QVDESK_SANITIZE and "
                      "QVDESK_SANITIZE_THREAD off in the fuzz tree")
endif()

# libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L. Clang 16 implements what
# that header needs (conditionally trivial special members) but still reports 201907L.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
# Boost 1.74's Asio looks for clang's coroutines only in <experimental/coroutine>, which clang 16
# with libstdc++ 12 does not have; the standard <coroutine> it finds works (the simulator needs it).
add_compile_options(-DBOOST_ASIO_HAS_CO_AWAIT=1)

set(QVDESK_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
add_compile_options(-fsanitize=fuzzer-no-link ${QVDESK_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
add_link_options(${QVDESK_FUZZ_SANITIZERS})
