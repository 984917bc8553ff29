# Installing the programs: `cmake --install <build> [--prefix <dir>]` puts each
# program and the operator tools (qvn-reg, qvn-event) into <prefix>/sbin,
# each program's systemd unit into <prefix>/lib/systemd/system, the README and
# the architecture page into <prefix>/share/doc/Quorvane, and makes the
# folder of the device links, $QVN_ROOT/dev (below DESTDIR when that is set).
# The unit is written at install time, so its ExecStart names the prefix
# actually installed into.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(QVN_INSTALL_ROOT "/var/lib/quorvane" CACHE STRING
    "QVN_ROOT that the installed systemd units give the programs")
set(QVN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd units, relative to the install prefix")

# The links COM<n> that name the serial devices live here; an administrator
# links a device in without making the folder first. A prefix install by a
# user who may not write the system's folders still installs the rest, and
# says what is left to do. An existing folder is the administrator's: its
# mode (and the links in it) stay as they are.
install(CODE "
  set(QVN_DEV_DIR \"\$ENV{DESTDIR}${QVN_INSTALL_ROOT}/dev\")
  # Everything this code runs is part of one install script: no return().
  if(IS_DIRECTORY \"\${QVN_DEV_DIR}\")
    message(STATUS \"Up-to-date: \${QVN_DEV_DIR}\")
  else()
    execute_process(COMMAND \"\${CMAKE_COMMAND}\" -E make_directory \"\${QVN_DEV_DIR}\"
                    RESULT_VARIABLE QVN_DEV_FAILED OUTPUT_QUIET ERROR_QUIET)
    if(QVN_DEV_FAILED)
      message(WARNING \"Could not make \${QVN_DEV_DIR}, the folder of the device links: \"
                      \"make it as root before linking a device in.\")
    else()
      message(STATUS \"Installing: \${QVN_DEV_DIR}\")
      file(CHMOD \"\${QVN_DEV_DIR}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endif()
")

# What an administrator reads, beside the programs: the programs' usage names
# the README there.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/architecture.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# qvn_install_tool(<tool>)
# An operator tool goes beside the programs, since the set-up and the stop of
# an installed system call it.
function(qvn_install_tool tool)
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endfunction()

# qvn_install_program(<program> <description>)
# Installs the program when it is built, and always its unit <program>.service.
function(qvn_install_program program description)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
  set(template ${PROJECT_SOURCE_DIR}/cmake/qvn-program.service.in)
  set(units ${CMAKE_CURRENT_BINARY_DIR}/units)
  install(CODE "
    set(QVN_DESCRIPTION \"${description}\")
    set(QVN_PROGRAM \"${program}\")
    set(QVN_ROOT_VALUE \"${QVN_INSTALL_ROOT}\")
    set(QVN_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    if(NOT IS_ABSOLUTE \"\${QVN_SBINDIR}\")
      set(QVN_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/\${QVN_SBINDIR}\")
    endif()
    set(QVN_EXEC \"\${QVN_SBINDIR}/${program}\")
    # One staging folder per prefix and DESTDIR, so that installs into
    # different places may run at once.
    string(MD5 QVN_PREFIX_HASH \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(QVN_UNIT \"${units}/\${QVN_PREFIX_HASH}/${program}.service\")
    configure_file(\"${template}\" \"\${QVN_UNIT}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QVN_SYSTEMD_UNIT_DIR}\"
         TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"\${QVN_UNIT}\")
    file(REMOVE_RECURSE \"${units}/\${QVN_PREFIX_HASH}\")
  ")
endfunction()
