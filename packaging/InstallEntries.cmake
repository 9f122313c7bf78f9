# Runs at install time: writes the desktop entries and the systemd user unit with the
# prefix given to `cmake --install` (which may differ from the configured one). DESTDIR
# (a package's staging tree) is not part of the path the entries name.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix MATCHES "[\"\\\\`$%]")
  message(FATAL_ERROR "ftpcourier: the install prefix may not contain \" \\ ` $ or %: ${prefix}")
endif()
# GNUInstallDirs' folders may be absolute (a cache entry set so); relative ones are below
# the prefix.
foreach(dir BINDIR DATADIR DOCDIR USER_UNIT_DIR)
  if(IS_ABSOLUTE "${FTPCOURIER_${dir}}")
    set(FTPCOURIER_FULL_${dir} "${FTPCOURIER_${dir}}")
  else()
    set(FTPCOURIER_FULL_${dir} "${prefix}/${FTPCOURIER_${dir}}")
  endif()
endforeach()
set(out "${FTPCOURIER_BINARY_DIR}/install-entries")
configure_file("${FTPCOURIER_PACKAGING_DIR}/ftpcourier.desktop.in"
               "${out}/applications/ftpcourier.desktop" @ONLY)
configure_file("${FTPCOURIER_PACKAGING_DIR}/ftpcourier-autostart.desktop.in"
               "${out}/autostart/ftpcourier.desktop" @ONLY)
configure_file("${FTPCOURIER_PACKAGING_DIR}/ftpcourier.service.in"
               "${out}/systemd/ftpcourier.service" @ONLY)
file(INSTALL "${out}/applications/ftpcourier.desktop"
     DESTINATION "${FTPCOURIER_FULL_DATADIR}/applications")
# Not /etc/xdg/autostart: that would start it in every user's session. A user enables it
# with a link from ~/.config/autostart/.
file(INSTALL "${out}/autostart/ftpcourier.desktop"
     DESTINATION "${FTPCOURIER_FULL_DATADIR}/ftpcourier/autostart")
file(INSTALL "${out}/systemd/ftpcourier.service"
     DESTINATION "${FTPCOURIER_FULL_USER_UNIT_DIR}")
