# The Debian package: `cpack -G DEB` in a (Release) build folder gives
# qvdesk-cli_<version>_<arch>.deb with everything `cmake --install` installs, under /usr.
# Its Depends line comes from the shared libraries the binaries actually link
# (dpkg-shlibdeps, from dpkg-dev).

set(QVDESK_PACKAGE_CONTACT "qvdesk-cli maintainers <maintainers@qvdesk-cli.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvdesk-cli)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "${QVDESK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Quorvel Trader CLI: account reports from Interactive Brokers or a DXtrade platform")
set(CPACK_PACKAGE_DESCRIPTION
    "qvdesk-cli connects to a trading account (Interactive Brokers through TWS or
IB Gateway, or a DXtrade web platform) and prints its status, positions,
orders or accounts as text or JSON. The package also carries qvdesk-sim, a
local broker simulator to try it with, the example configuration, shell
completions for bash, zsh and fish, and the man page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# keyctl, to look at the stored credentials.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "keyutils")
# Debian's zsh searches vendor-completions under /usr, not site-functions.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebZshCompletions.cmake)

include(CPack)
