# cmake -DPROGRAM=<vexarefresh> -DNM=<nm> -DREADELF=<readelf> -P shipped_updater_check.cmake
# The shipped updater talks only to the agent: it holds no scripted agent
# (no symbol naming one) and does not link the JSON library the scripted
# agent needs. Its symbols and dynamic section must be readable, so an empty
# answer cannot pass for a clean one.
foreach(var PROGRAM NM READELF)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -C "${PROGRAM}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT symbols MATCHES "UpdaterMain")
  message(FATAL_ERROR "cannot read the symbols of ${PROGRAM} (${status}): ${errors}")
endif()
string(REGEX MATCHALL "[^\n]*[Ss][Cc][Rr][Ii][Pp][Tt][Ee][Dd][^\n]*" scripted "${symbols}")
list(LENGTH scripted scriptedCount)
if(NOT scriptedCount EQUAL 0)
  list(JOIN scripted "\n" shown)
  message(FATAL_ERROR "${PROGRAM} holds ${scriptedCount} scripted-agent symbols:\n${shown}")
endif()

execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT dynamic MATCHES "vexaplatform\\.so")
  message(FATAL_ERROR "cannot read the dynamic section of ${PROGRAM} (${status}): ${errors}")
endif()
string(REGEX MATCHALL "[^\n]*[Cc][Jj][Ss][Oo][Nn][^\n]*" json "${dynamic}")
if(json)
  list(JOIN json "\n" shown)
  message(FATAL_ERROR "${PROGRAM} links the JSON library:\n${shown}")
endif()
message(STATUS "${PROGRAM}: no scripted agent, no JSON library")
