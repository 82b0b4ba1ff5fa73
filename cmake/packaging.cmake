# Installation beside the binary (the systemd unit, its user, the documentation) and the Debian
# package built from it by CPack:
#
#   cmake --install <build> [--prefix /usr/local]
#   (cd <build> && cpack)          # vorn-web-agent_<version>_<arch>.deb, installs under /usr
#
# The unit names the binary by its installed path, so it is written at install time, when the
# prefix is known (CPack installs with its own prefix, not the configured one).

include(GNUInstallDirs)

set(VWA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "systemd unit directory, relative to the prefix")
set(VWA_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "sysusers.d directory, relative to the prefix")

set(VWA_UNIT_SOURCE "${PROJECT_SOURCE_DIR}/packaging/vorn-web-agent.service")
set(VWA_UNIT_STAGED "${PROJECT_BINARY_DIR}/packaging/vorn-web-agent.service")
install(CODE "
  file(READ \"${VWA_UNIT_SOURCE}\" unit)
  string(REPLACE \"/usr/bin/vorn-web-agent\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vorn-web-agent\" unit \"\${unit}\")
  string(REPLACE \"/usr/share/doc/vorn-web-agent\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" unit \"\${unit}\")
  file(WRITE \"${VWA_UNIT_STAGED}\" \"\${unit}\")
  file(INSTALL \"${VWA_UNIT_STAGED}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VWA_SYSTEMD_UNIT_DIR}\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
install(FILES packaging/vorn-web-agent.sysusers DESTINATION ${VWA_SYSUSERS_DIR} RENAME vorn-web-agent.conf)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
# Debian wants both in the documentation folder: the licence terms as "copyright", and the
# changelog compressed at the highest level without a time stamp in the gzip header.
set(VWA_CHANGELOG_SOURCE "${PROJECT_SOURCE_DIR}/packaging/debian/changelog")
set(VWA_CHANGELOG_GZ "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VWA_CHANGELOG_SOURCE}")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging")
execute_process(COMMAND gzip -9 -n -c "${VWA_CHANGELOG_SOURCE}" OUTPUT_FILE "${VWA_CHANGELOG_GZ}"
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES packaging/debian/copyright "${VWA_CHANGELOG_GZ}" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS examples/envelope.py examples/pool_roundtrip.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-web-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local agent service: health, chat echo, MCP tools and a message pool")
# Debian shows each line indented by one space: at most 79 characters here.
set(CPACK_PACKAGE_DESCRIPTION
    "Listens for plain HTTP on a loopback address. Offers a health answer and
liveness files, an OpenAI-style chat-completions endpoint that echoes, an MCP
(JSON-RPC 2.0) endpoint with the tools health and echo, and a contact channel
that drops tasks and messages as envelope files into a message pool shared
with other programs. Includes a hardened systemd unit.")
set(CPACK_PACKAGE_CONTACT "vorn-web-agent maintainers <maintainers@vorn-web-agent.invalid>")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the binary links (libc6, libssl3, libfmt9, libstdc++6, libgcc-s1), as
# dpkg-shlibdeps reads them from the binary; CPack needs `file` for that, which a minimal system
# may lack, and then the list of Debian 12 is written out. The maintainer scripts make the
# service's user with systemd-sysusers, or with adduser where that is missing.
find_program(VWA_FILE_PROGRAM file)
find_program(VWA_DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(VWA_FILE_PROGRAM AND VWA_DPKG_SHLIBDEPS_PROGRAM)
  set(vwa_shlibdeps_default ON)
else()
  set(vwa_shlibdeps_default OFF)
endif()
option(VWA_DEB_SHLIBDEPS "Read the package's library dependencies from the binary" ${vwa_shlibdeps_default})
if(VWA_DEB_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "adduser, libc6 (>= 2.34), libfmt9 (>= 9.1.0), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 12)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
