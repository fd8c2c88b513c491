# The Debian package: the app, tavlo-headless, the menu entry, icons and AppStream metainfo.
# scripts/package builds it with `cpack -G DEB` in a build folder.
set(TAVLO_APP_ID app.tavlo.Tavlo)
set(TAVLO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TAVLO_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(TAVLO_ICON_SIZES 16 24 32 48 64 128 256 512)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(TAVLO_ICON_PNGS)
foreach(size IN LISTS TAVLO_ICON_SIZES)
  set(png ${TAVLO_ICON_DIR}/${size}x${size}/${TAVLO_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVLO_ICON_DIR}/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${TAVLO_PACKAGING_DIR}/tavlo.svg
    DEPENDS ${TAVLO_PACKAGING_DIR}/tavlo.svg
    VERBATIM)
  list(APPEND TAVLO_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(tavlo_icons ALL DEPENDS ${TAVLO_ICON_PNGS})

configure_file(${TAVLO_PACKAGING_DIR}/${TAVLO_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/${TAVLO_APP_ID}.metainfo.xml @ONLY)

install(TARGETS tavlo tavlo-headless RUNTIME DESTINATION bin)
install(FILES ${TAVLO_PACKAGING_DIR}/${TAVLO_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${TAVLO_PACKAGING_DIR}/tavlo.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${TAVLO_APP_ID}.svg)
install(FILES ${CMAKE_BINARY_DIR}/${TAVLO_APP_ID}.metainfo.xml DESTINATION share/metainfo)

set(CPACK_PACKAGE_NAME tavlo)
set(CPACK_PACKAGE_VENDOR Tavlo)
set(CPACK_PACKAGE_CONTACT "Tavlo <support@tavlo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tavlo native studio sidebar for FL Studio")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop sidebar beside FL Studio: it streams answers from the Tavlo service, runs the\nchanges in the studio through the local companion engine and can revert a whole turn.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TAVLO_SERVICE_ORIGIN})
# Depends from the shared libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
