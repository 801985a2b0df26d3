# Installs the application with its desktop integration, and packages it as a .deb with CPack.
# Everything the user gets is in the "korvane" component; the package holds that component only,
# so nothing a test or benchmark might install ends up in it.
include(GNUInstallDirs)

set(KORVANE_ICON_SIZES 16 22 24 32 48 64 128 256)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT korvane)
# The desktop entry and the AppStream metadata, filled in with the identity set at the top.
configure_file(${PROJECT_SOURCE_DIR}/data/app.desktop.in
               ${PROJECT_BINARY_DIR}/data/${KORVANE_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/app.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/data/${KORVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/data/${KORVANE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT korvane)
install(FILES ${PROJECT_BINARY_DIR}/data/${KORVANE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT korvane)
foreach(size ${KORVANE_ICON_SIZES})
  install(FILES ${PROJECT_SOURCE_DIR}/icons/korvane-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${KORVANE_APP_ID}.png COMPONENT korvane)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/korvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KORVANE_APP_ID}.svg COMPONENT korvane)
# Debian looks for the licence of a package in this exact place.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME}
        RENAME copyright COMPONENT korvane)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The Korvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian wants the long description in lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Korvane shows the number of your pending GitHub notifications or GitLab
to-dos in the tray icon's tooltip and lists them in a small window; a click
on an entry opens it in the browser.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://korvane.dev")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "The Korvane developers")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};korvane;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Korvane developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The tray library is opened at run time, so no linker-based scan would find it; the list is
# written out in full and does not depend on the tools of the machine that packs it. It names
# each library as Debian 12 and Debian 13 do (Debian 13's 64-bit time rebuilt some under new
# names ending in t64), so that one package installs on both. The SVG loader draws the scalable
# icon; a desktop usually has it, a fresh system not.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgtk-3-0t64 (>= 3.24) | libgtk-3-0 (>= 3.24), libwebkit2gtk-4.1-0 (>= 2.40), libayatana-appindicator3-1 | libappindicator3-1, libcurl4t64 (>= 7.74) | libcurl4 (>= 7.74), libbrotli1, librsvg2-common, xdg-utils, bubblewrap, xdg-dbus-proxy")

include(CPack)
