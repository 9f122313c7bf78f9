# Runs at install time: writes the desktop entries and the systemd user unit with the
# prefix given to `cmake --install` (which may differ from the configured one).
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix MATCHES "[\"\\\\`$%]")
  message(FATAL_ERROR "ftpcourier: the install prefix may not contain \" \\ ` $ or %: ${prefix}")
endif()
set(FTPCOURIER_PREFIX "${prefix}")
set(out "${FTPCOURIER_BINARY_DIR}/install-entries")
configure_file("${FTPCOURIER_PACKAGING_DIR}/ftpcourier.desktop.in"
               "${out}/applications/ftpcourier.desktop" @ONLY)
configure_file("${FTPCOURIER_PACKAGING_DIR}/ftpcourier-autostart.desktop.in"
               "${out}/autostart/ftpcourier.desktop" @ONLY)
configure_file("${FTPCOURIER_PACKAGING_DIR}/ftpcourier.service.in"
               "${out}/systemd/ftpcourier.service" @ONLY)
file(INSTALL "${out}/applications/ftpcourier.desktop"
     DESTINATION "${prefix}/share/applications")
file(INSTALL "${out}/autostart/ftpcourier.desktop"
     DESTINATION "${prefix}/share/ftpcourier/autostart")
file(INSTALL "${out}/systemd/ftpcourier.service"
     DESTINATION "${prefix}/share/systemd/user")
