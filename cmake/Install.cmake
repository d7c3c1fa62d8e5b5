# Installs Vexmoor like a desktop application: the program, its desktop entry,
# its icons in the hicolor theme and its AppStream metadata, each named by the
# product's identifier; CPack turns the same tree into a Debian package.
include(GNUInstallDirs)

set(VX_EXECUTABLE vexmoor)
set(vx_pkg_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.desktop.in
               ${vx_pkg_out}/${VX_IDENTIFIER}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.metainfo.xml.in
               ${vx_pkg_out}/${VX_IDENTIFIER}.metainfo.xml @ONLY)

# The scalable icon is the logo on a square canvas (the logo is wider than
# tall), centred like the rendered PNGs.
set(vx_logo ${CMAKE_SOURCE_DIR}/icons/logo.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vx_logo})
file(READ ${vx_logo} vx_svg)
string(REGEX MATCH "viewBox=\"(-?[0-9]+) (-?[0-9]+) ([0-9]+) ([0-9]+)\" width=\"[0-9]+\" height=\"[0-9]+\""
       vx_svg_box "${vx_svg}")
if(NOT vx_svg_box)
  message(FATAL_ERROR "icons/logo.svg: expected an integer viewBox followed by width and height")
endif()
set(vx_x ${CMAKE_MATCH_1})
set(vx_y ${CMAKE_MATCH_2})
set(vx_w ${CMAKE_MATCH_3})
set(vx_h ${CMAKE_MATCH_4})
if(vx_w GREATER vx_h)
  set(vx_side ${vx_w})
  math(EXPR vx_y "${vx_y} - (${vx_w} - ${vx_h}) / 2")
else()
  set(vx_side ${vx_h})
  math(EXPR vx_x "${vx_x} - (${vx_h} - ${vx_w}) / 2")
endif()
string(REPLACE "${vx_svg_box}"
               "viewBox=\"${vx_x} ${vx_y} ${vx_side} ${vx_side}\" width=\"${vx_side}\" height=\"${vx_side}\""
               vx_svg "${vx_svg}")
file(CONFIGURE OUTPUT ${vx_pkg_out}/${VX_IDENTIFIER}.svg CONTENT "${vx_svg}" @ONLY)

install(TARGETS vexmoor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(VX_PORTABLE)
  # whisper, ggml and ggml's CPU variants are the program's own: no headers,
  # no development links, in a folder of their own (cmake/Whisper.cmake).
  install(TARGETS whisper ggml ggml-base LIBRARY DESTINATION ${VX_PRIVATE_LIBDIR} NAMELINK_SKIP
          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT headers EXCLUDE_FROM_ALL)
  install(TARGETS ${VX_CPU_VARIANTS} LIBRARY DESTINATION ${VX_PRIVATE_LIBDIR})
endif()
install(FILES ${vx_pkg_out}/${VX_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${vx_pkg_out}/${VX_IDENTIFIER}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(vx_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
# icons/render.sh draws the 256 px image as the 128 px one at double density.
foreach(size_file IN ITEMS "32x32|32x32.png" "128x128|128x128.png" "256x256|128x128@2x.png")
  string(REPLACE "|" ";" size_file "${size_file}")
  list(GET size_file 0 vx_size)
  list(GET size_file 1 vx_file)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${vx_file} DESTINATION ${vx_icons}/${vx_size}/apps
          RENAME ${VX_IDENTIFIER}.png)
endforeach()
install(FILES ${vx_pkg_out}/${VX_IDENTIFIER}.svg DESTINATION ${vx_icons}/scalable/apps)

# The Debian package. Its library dependencies come from the binary
# (dpkg-shlibdeps); the rest are what no link shows: the CA certificates that
# the model download's TLS checks against, and the icon theme its icons go
# into. The sound server is the user's choice, so only recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexmoor)
set(CPACK_PACKAGE_VENDOR "Corvane")
# A Debian synopsis is a phrase, not a sentence.
string(REGEX REPLACE "\\.$" "" vx_synopsis "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${vx_synopsis}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vexmoor maintainers <maintainers@vexmoor.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${VX_PRODUCT_NAME} transcribes speech on the device with a local speech-recognition\nmodel, beeps when it hears a word from the swear list, counts slips per word\nand keeps a history of sessions. Audio and transcripts are never written.")
if(NOT VX_PORTABLE)
  # A package is installed on other machines: none is made of a build whose
  # kernels are compiled for the processor that built it.
  set(vx_refuse ${vx_pkg_out}/refuse-tuned-package.cmake)
  file(WRITE ${vx_refuse} "message(FATAL_ERROR \"This build is tuned to the processor that built "
                          "it: configure it with -DVX_PORTABLE=ON to make a package.\")\n")
  set(CPACK_PRE_BUILD_SCRIPTS ${vx_refuse})
endif()
include(CPack)
