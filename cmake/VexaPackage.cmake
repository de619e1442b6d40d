# Debian packages, one per install component, from the install rules of
# cmake/VexaInstall.cmake: `cpack -G DEB` in the build folder, or
# scripts/package. The packages install at "/", so the files land where the
# install rules lay them out.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexalis)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "Corvane Vexalis maintainers <vexalis@corvane.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Telemetry client for managed computers")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL product standins devtools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the product's own modules are
# found through their run paths.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The product's package creates the service's user and gives it the folders
# it writes (packaging/debian/postinst).
set(CPACK_DEBIAN_PRODUCT_PACKAGE_NAME vexalis)
set(CPACK_DEBIAN_PRODUCT_DESCRIPTION "Telemetry client for managed computers: service, updater, libraries, plug-ins")
set(CPACK_DEBIAN_PRODUCT_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PRODUCT_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PRODUCT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME vexalis-standins)
set(CPACK_DEBIAN_STANDINS_DESCRIPTION "Stand-ins for the management agent, its LPC runtime and COM server, the crypto library and the event log")
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "vexalis (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_NAME vexalis-devtools)
set(CPACK_DEBIAN_DEVTOOLS_DESCRIPTION "Vexalis developer tools and sample content signed with the build's key")
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_DEPENDS "vexalis (= ${PROJECT_VERSION})")
include(CPack)
cpack_add_component(product DISPLAY_NAME "Vexalis" REQUIRED)
cpack_add_component(standins DISPLAY_NAME "Stand-ins" DEPENDS product)
cpack_add_component(devtools DISPLAY_NAME "Developer tools" DEPENDS product)
