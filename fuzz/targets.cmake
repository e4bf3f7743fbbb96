# The fuzz targets (fuzz/<name>_fuzz.cpp) and what each is built from beyond its own file.
# Shared by fuzz/CMakeLists.txt (the libFuzzer builds) and tests/CMakeLists.txt (the replay of
# seeds and kept inputs that runs with the test suite).
file(GLOB QVDESK_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
set(QVDESK_FUZZ_TARGETS "")
foreach(source ${QVDESK_FUZZ_SOURCES})
  get_filename_component(file_name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${file_name})
  list(APPEND QVDESK_FUZZ_TARGETS ${name})
endforeach()

set(QVDESK_FUZZ_LIBS_push_frame qvdesk_dxtrade_push)
set(QVDESK_FUZZ_LIBS_rest_answer qvdesk_dxtrade)
set(QVDESK_FUZZ_LIBS_login_page qvdesk_dxtrade)
set(QVDESK_FUZZ_LIBS_tws_message qvdesk_tws qvdesk_core)
# Config loading with an in-memory keyring in place of the kernel's: no input ever reaches the
# real secret store, whoever runs the target. Built from the sources, not qvdesk_core, which
# holds the real keyring.
set(QVDESK_FUZZ_EXTRA_SOURCES_config
    ${PROJECT_SOURCE_DIR}/src/core/config.cpp
    ${PROJECT_SOURCE_DIR}/src/core/config_keys.cpp
    ${PROJECT_SOURCE_DIR}/src/core/nearest_name.cpp
    ${PROJECT_SOURCE_DIR}/src/core/terminal.cpp
    ${PROJECT_SOURCE_DIR}/src/core/progress.cpp
    ${PROJECT_SOURCE_DIR}/src/core/file_trust.cpp
    ${PROJECT_SOURCE_DIR}/src/core/toml_scan.cpp
    ${PROJECT_SOURCE_DIR}/src/core/error.cpp
    ${PROJECT_SOURCE_DIR}/src/core/secret.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/memory_keyring.cpp)
set(QVDESK_FUZZ_LIBS_config tomlplusplus::tomlplusplus fmt::fmt nlohmann_json::nlohmann_json)

# qvdesk_fuzz_target_sources(<target> <name>): the sources, include paths and libraries of the
# fuzz target <name>, added to <target>.
function(qvdesk_fuzz_target_sources target name)
  target_sources(${target} PRIVATE ${QVDESK_FUZZ_SOURCES_DIR}/${name}_fuzz.cpp
                 ${QVDESK_FUZZ_EXTRA_SOURCES_${name}})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE ${QVDESK_FUZZ_LIBS_${name}})
endfunction()
set(QVDESK_FUZZ_SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
