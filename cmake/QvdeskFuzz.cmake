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

set(QVDESK_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
add_compile_options(-fsanitize=fuzzer-no-link ${QVDESK_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
add_link_options(${QVDESK_FUZZ_SANITIZERS})
