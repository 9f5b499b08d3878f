# cpack -G DEB in a build folder makes zentrix_<version>_<arch>.deb of everything `cmake --install` puts
# in place, under /usr.
set(CPACK_PACKAGE_NAME zentrix)
set(CPACK_PACKAGE_VENDOR "Zentrix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop test client for a premium-SMS partner gateway")
set(CPACK_PACKAGE_DESCRIPTION "Zentrix composes XML message requests signed with an HMAC-SHA1 value,
posts them over HTTPS, downloads and confirms the delivery reports waiting
for the partner, and sends any GET or POST from a request console, showing
request and response side by side.
The package also holds zentrix-cli, the same partner road from a terminal
or a CI pipeline, and zentrix-gateway-sim, a local partner gateway for
trying either.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zentrix developers <zentrix@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the libraries the programs link, as dpkg-shlibdeps finds them; the X11 and
# offscreen platform plugins come with libqt6gui6. Native Wayland and the system's certificate roots
# are welcome but not needed (Qt falls back to XWayland; an unknown server goes through the certificate
# dialog).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

include(CPack)
