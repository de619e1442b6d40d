# What installs, where, and in which component. The install tree is laid out
# as the packages lay it out on a machine, relative to the install prefix
# ("/" for the packages): the product's program folder and the agent's folder
# under the machine root's "Program Files", the unit in the systemd unit
# folder. `cmake --install build --component product --prefix D` gives the
# same tree under D as `dpkg -x` of the product package.
#
#   product   the service, the updater, the product libraries, the plug-ins in
#             extensions/, PyLib3.11.zip, Config.xml, the telemetry public key,
#             vexareg, vexaprovision and the systemd unit
#   standins  the components the product runs beside: the framework library,
#             the crypto library and the event log (system/wevtapi.so) go where
#             the product looks for them, in its program folder; the agent, its
#             COM server and its LPC runtime go in the agent's own folder
#   devtools  vexasign, vexalogctl, vexatrace, vexalpc, vexawmi,
#             vexajournal_demo, the sample content signed with the build's key
#             and the debug information split off vexashared.so
#
# Every installed file has an explicit mode (0755 programs and modules, 0644
# data, 0755 folders) and a run path relative to its own folder only.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix: the root of the installed tree" FORCE)
endif()
# The machine root (the platform's default root, the unit's VEXA_ROOT).
set(VEXA_INSTALL_MACHINE_ROOT "var/opt/vexalis")
set(VEXA_INSTALL_PROGRAM_DIR "${VEXA_INSTALL_MACHINE_ROOT}/Program Files/Corvane/Telemetry")
set(VEXA_INSTALL_AGENT_DIR "${VEXA_INSTALL_MACHINE_ROOT}/Program Files/Halbrook/Keystane")
set(VEXA_INSTALL_UNIT_DIR "lib/systemd/system")
# vexaprovision finds the agent's components from its own folder through this.
file(RELATIVE_PATH VEXA_STANDINS_FROM_PROGRAM_FOLDER
  "/${VEXA_INSTALL_PROGRAM_DIR}" "/${VEXA_INSTALL_AGENT_DIR}")

set(VEXA_INSTALL_PROGRAM_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(VEXA_INSTALL_DATA_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${VEXA_INSTALL_PROGRAM_PERMISSIONS})

# Installs `targets` into `destination` (relative to the prefix) in
# `component`, with the run path `rpath`, which the install writes into the
# installed copy; the built file keeps the build folder in its run path, which
# tests that link or copy programs rely on.
#
# The built file's run path is set here rather than by CMake's own install-time
# rewrite: that one ends the build run path with an empty entry (room it keeps
# for the rewrite), and the loader reads an empty entry as the current folder,
# so a built program run from a folder someone else can write would load
# libraries planted there. Here every entry of the built run path is a real
# folder: the target's BUILD_RPATH and the program folder, the last entry
# padded with '/' (which the loader drops) where the installed run path is
# longer, so the install can write it in place.
function(vexa_install_targets component destination rpath)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(installed_rpath_at_build ${target} BUILD_WITH_INSTALL_RPATH)
    if(installed_rpath_at_build)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
    else()
      get_target_property(build_rpath ${target} BUILD_RPATH)
      if(NOT build_rpath)
        set(build_rpath "")
      endif()
      list(APPEND build_rpath "${VEXA_BIN_DIR}")
      list(REMOVE_DUPLICATES build_rpath)
      list(JOIN build_rpath ":" joined)
      string(LENGTH "${joined}" build_length)
      string(LENGTH "${rpath}" install_length)
      if(build_length LESS install_length)
        math(EXPR missing "${install_length} - ${build_length}")
        string(REPEAT "/" ${missing} padding)
        list(POP_BACK build_rpath last)
        list(APPEND build_rpath "${last}${padding}")
      endif()
      set_target_properties(${target} PROPERTIES
        BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${build_rpath}")
    endif()
    install(TARGETS ${target}
      RUNTIME DESTINATION "${destination}" COMPONENT ${component}
        PERMISSIONS ${VEXA_INSTALL_PROGRAM_PERMISSIONS}
      LIBRARY DESTINATION "${destination}" COMPONENT ${component} NAMELINK_SKIP
        PERMISSIONS ${VEXA_INSTALL_PROGRAM_PERMISSIONS})
    if(NOT installed_rpath_at_build)
      install(CODE "file(RPATH_SET
        FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
        NEW_RPATH \"${rpath}\")" COMPONENT ${component})
    endif()
  endforeach()
endfunction()

function(vexa_install_data component destination)
  install(FILES ${ARGN} DESTINATION "${destination}" COMPONENT ${component}
    PERMISSIONS ${VEXA_INSTALL_DATA_PERMISSIONS})
endfunction()

# Called once every folder has defined its targets.
function(vexa_install_rules)
  set(program "${VEXA_INSTALL_PROGRAM_DIR}")
  set(agent "${VEXA_INSTALL_AGENT_DIR}")
  file(RELATIVE_PATH agent_to_program "/${agent}" "/${program}")
  file(RELATIVE_PATH lpc_to_program "/${agent}/lpc" "/${program}")

  # The product.
  vexa_install_targets(product "${program}" "$ORIGIN"
    vexaservice vexarefresh vexareg vexaprovision
    vexaplatform vexacabinet vexaxml vexawmi vexajournal vexashared cjson vexarules vexasender
    vexatextscanpy)
  # The rule engine loads vexashared.so only with its detached signature: the
  # installed copy, whose run path the install rewrote, is signed again with
  # the build's key.
  install(CODE "
    set(_library \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}/vexashared.so\")
    execute_process(COMMAND \"$<TARGET_FILE:vexasign>\" sign-file
      \"${VEXA_TELEMETRY_PRIVATE_KEY}\" \"${VEXA_TELEMETRY_PUBLIC_KEY}\" \"\${_library}\"
      OUTPUT_QUIET RESULT_VARIABLE _signed)
    if(NOT _signed EQUAL 0)
      message(FATAL_ERROR \"signing \${_library} failed\")
    endif()
    file(CHMOD \"\${_library}.sig\" PERMISSIONS ${VEXA_INSTALL_DATA_PERMISSIONS})
    " COMPONENT product)
  vexa_install_targets(product "${program}/extensions" "$ORIGIN/.."
    vexatextscanextn vexahostinfoextn vexaeventlogextn)
  vexa_install_data(product "${program}"
    ${VEXA_BIN_DIR}/Config.xml ${VEXA_TELEMETRY_PUBLIC_KEY} ${VEXA_PYLIB_ZIP})
  # Folders the product fills at run time: content restored from its backup,
  # plug-ins placed by update callbacks.
  foreach(folder Content ContentBackup extensions system)
    install(DIRECTORY DESTINATION "${program}/${folder}" COMPONENT product)
  endforeach()
  vexa_install_data(product "${VEXA_INSTALL_UNIT_DIR}"
    ${CMAKE_SOURCE_DIR}/packaging/vexaservice.service)

  # The stand-ins. What the product loads or links goes where it looks.
  vexa_install_targets(standins "${program}" "$ORIGIN"
    hlxmgmtextn cvncryptc vexaevt)
  vexa_install_targets(standins "${program}/system" "$ORIGIN/.."
    wevtapi)
  # The agent's own: found through the registry, linking the platform layer
  # of the program folder beside.
  vexa_install_targets(standins "${agent}" "$ORIGIN/${agent_to_program}"
    vexa-agent zebserver)
  vexa_install_targets(standins "${agent}/lpc" "$ORIGIN/${lpc_to_program}" cvnlpc)

  # The developer tools and the sample content.
  vexa_install_targets(devtools "${program}" "$ORIGIN"
    vexasign vexalogctl vexatrace vexalpc_tool vexawmi_tool vexajournal_demo)
  # vexashared.so's debug information (split off at link), found by the
  # debuggers beside the library through its debug link.
  if(TARGET vexashared AND CMAKE_OBJCOPY)
    vexa_install_data(devtools "${program}" $<TARGET_FILE:vexashared>.debug)
  endif()
  foreach(folder Content ContentBackup)
    install(DIRECTORY ${VEXA_BIN_DIR}/${folder}/ DESTINATION "${program}/${folder}"
      COMPONENT devtools FILE_PERMISSIONS ${VEXA_INSTALL_DATA_PERMISSIONS})
  endforeach()
endfunction()

# The checks of what ships (label "package"). The road test moves the build
# folder away while it runs the extracted packages, so it runs alone.
function(vexa_add_package_tests)
  add_test(NAME package_install_check
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/install_check.sh ${CMAKE_BINARY_DIR})
  add_test(NAME package_road_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/package_road_test.sh ${CMAKE_BINARY_DIR}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  add_test(NAME package_postinst_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/postinst_test.sh ${CMAKE_BINARY_DIR})
  add_test(NAME package_lifecycle_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/lifecycle_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_install_check package_road_test package_postinst_test
    package_lifecycle_test PROPERTIES LABELS package)
  set_tests_properties(package_postinst_test package_lifecycle_test PROPERTIES SKIP_RETURN_CODE 77)
  # Both make the packages in the build folder: never beside each other.
  set_tests_properties(package_road_test package_lifecycle_test PROPERTIES RUN_SERIAL ON TIMEOUT 600)
endfunction()
