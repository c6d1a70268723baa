# Installs the node as a system service and makes its Debian package.
#   cmake --install <build>          the binary, the systemd unit, the example
#                                    configuration (as a conffile), the docs,
#                                    man pages and bash completion
#   cpack -G DEB (in <build>)        dvm_<version>_<arch>.deb
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for the package: the
# configuration then goes to /etc/dvm and the unit needs no rewriting.

include(GNUInstallDirs)

set(DVM_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/dvm")
# Under the prefix, where systemd looks for units (not the multiarch
# library folder).
set(DVM_UNIT_DIR "lib/systemd/system")

# The unit names the installed binary and configuration file; for a prefix
# other than /usr they are rewritten to where this build installs them.
file(READ "${CMAKE_CURRENT_SOURCE_DIR}/packaging/dvm.service" DVM_UNIT_TEXT)
string(REPLACE "/usr/bin/dvm" "${CMAKE_INSTALL_FULL_BINDIR}/dvm" DVM_UNIT_TEXT
               "${DVM_UNIT_TEXT}")
string(REPLACE "/etc/dvm/dvm.toml" "${DVM_CONFIG_DIR}/dvm.toml" DVM_UNIT_TEXT
               "${DVM_UNIT_TEXT}")
string(REPLACE "/usr/share/doc/dvm/" "${CMAKE_INSTALL_FULL_DOCDIR}/"
               DVM_UNIT_TEXT "${DVM_UNIT_TEXT}")
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/packaging/dvm.service"
     CONTENT "${DVM_UNIT_TEXT}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_SOURCE_DIR}/packaging/dvm.service")

install(TARGETS dvm RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/dvm.service"
        DESTINATION "${DVM_UNIT_DIR}")
install(FILES packaging/dvm.toml DESTINATION "${DVM_CONFIG_DIR}")
# Chromium showing the kiosk page full-screen, for the graphical session.
install(FILES packaging/dvm-kiosk.service DESTINATION "lib/systemd/user")
# The README beside docs/, as in the source tree, so that its links and the
# docs' links to each other and to their pictures hold in the package.
file(GLOB DVM_DOCS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md"
     "${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png")
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES ${DVM_DOCS} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs")
install(FILES packaging/debian/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES packaging/completion/dvm
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")

# The man pages and the changelog, compressed as Debian keeps them (-n: no
# name or time in the header, so the bytes follow the source alone).
set(DVM_COMPRESSED)
foreach(source packaging/man/dvm.1 packaging/man/dvm-ctl.1
               packaging/debian/changelog)
  get_filename_component(name "${source}" NAME)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND gzip -9nc "${CMAKE_CURRENT_SOURCE_DIR}/${source}" > "${output}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${source}"
    VERBATIM)
  list(APPEND DVM_COMPRESSED "${output}")
endforeach()
add_custom_target(dvm_packaged_docs ALL DEPENDS ${DVM_COMPRESSED})
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/dvm.1.gz"
              "${CMAKE_CURRENT_BINARY_DIR}/packaging/dvm-ctl.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES packaging/prometheus/dvm-alerts.yml
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/prometheus")

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "dvm")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "dvm developers <dvm-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "node of a network of drink vending machines")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs one vending machine of the network: the customer console (Korean\n\
texts) and the TCP request server that answers the other machines' stock\n\
questions and prepayment requests. The package holds the program, a systemd\n\
unit (not enabled), an example configuration in /etc/dvm, man pages and\n\
bash completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# dpkg-shlibdeps (dpkg-dev) turns the libraries the binary links into the
# Depends line; the maintainer script makes the system user with adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The browser and a Korean font for the kiosk page on the machine's screen.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, fonts-nanum | fonts-noto-cjk")

configure_file(packaging/debian/conffiles.in
               "${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/conffiles" @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm"
    "${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
