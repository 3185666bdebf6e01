# Where a Linux package puts the programs: both in the same bin folder (the
# shell starts the engine from its own folder), the shell's page bridge under
# lib/tarnwhistle-desktop, its desktop entry under share/applications and its
# icons in the hicolor theme.
include(GNUInstallDirs)

install(TARGETS tarnwhistle-stream RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(TW_INSTALLED_FILES ${CMAKE_INSTALL_BINDIR}/tarnwhistle-stream)

if(TARGET tarnwhistle-desktop)
  set(_tw_app_id com.tarnwhistle.desktop)
  install(TARGETS tarnwhistle-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The web-process half of the page bridge, where the installed shell looks for it.
  install(TARGETS tw_shell_bridge LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tarnwhistle-desktop/webext)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/packaging/${_tw_app_id}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  list(APPEND TW_INSTALLED_FILES
    ${CMAKE_INSTALL_BINDIR}/tarnwhistle-desktop
    ${CMAKE_INSTALL_LIBDIR}/tarnwhistle-desktop/webext/libtw_shell_bridge.so
    ${CMAKE_INSTALL_DATADIR}/applications/${_tw_app_id}.desktop)
  # icon file -> hicolor size folder
  foreach(_tw_icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
    string(REPLACE ":" ";" _tw_icon "${_tw_icon}")
    list(GET _tw_icon 0 _tw_file)
    list(GET _tw_icon 1 _tw_size)
    install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/${_tw_file}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_tw_size}/apps RENAME ${_tw_app_id}.png)
    list(APPEND TW_INSTALLED_FILES ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_tw_size}/apps/${_tw_app_id}.png)
  endforeach()
endif()

# The Wirehair library compiled into the engine is BSD-3-Clause: its licence
# ships with the programs.
if(TW_WIREHAIR_LICENSE)
  install(FILES ${TW_WIREHAIR_LICENSE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/wirehair)
  list(APPEND TW_INSTALLED_FILES ${CMAKE_INSTALL_DOCDIR}/wirehair/LICENSE)
endif()

# The install is tested: a DESTDIR install of this build into a fresh folder
# holds exactly these files, the programs run from there and the desktop
# entry is valid.
if(TW_BUILD_TESTS)
  find_program(TW_DESKTOP_FILE_VALIDATE desktop-file-validate)
  add_test(NAME InstallLayout.DestdirInstallHoldsTheProgramsDesktopEntryAndIcons
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/install-layout-test
      "-DEXPECTED=${TW_INSTALLED_FILES}"
      -DVALIDATE=${TW_DESKTOP_FILE_VALIDATE}
      -P ${PROJECT_SOURCE_DIR}/cmake/TwCheckInstall.cmake)
  set_tests_properties(InstallLayout.DestdirInstallHoldsTheProgramsDesktopEntryAndIcons
    PROPERTIES LABELS install TIMEOUT 120)
endif()
