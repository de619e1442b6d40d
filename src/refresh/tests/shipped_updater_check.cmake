# cmake -DPROGRAM=<vexarefresh> -DNM=<nm> -DREADELF=<readelf> -P shipped_updater_check.cmake
# The shipped updater talks only to the agent: it holds no scripted agent
# (no symbol naming one) and does not link the JSON library the scripted
# agent needs. Each tool's answer must show what it always shows, so an empty
# answer cannot pass for a clean one.
foreach(var PROGRAM NM READELF)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Runs `tool option PROGRAM`; fails unless the output matches `always` and
# has no line matching `never` (`what` names what such lines are).
function(check_output tool option always never what)
  execute_process(COMMAND "${tool}" ${option} "${PROGRAM}" OUTPUT_VARIABLE output
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT output MATCHES "${always}")
    message(FATAL_ERROR "${tool} ${option} cannot read ${PROGRAM} (${status}): ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]*${never}[^\n]*" found "${output}")
  if(found)
    list(LENGTH found count)
    list(JOIN found "\n" shown)
    message(FATAL_ERROR "${PROGRAM}: ${count} ${what}:\n${shown}")
  endif()
endfunction()

check_output("${NM}" -C "UpdaterMain" "[Ss][Cc][Rr][Ii][Pp][Tt][Ee][Dd]" "scripted-agent symbols")
check_output("${READELF}" -d "vexaplatform\\.so" "[Cc][Jj][Ss][Oo][Nn]" "JSON library entries")
message(STATUS "${PROGRAM}: no scripted agent, no JSON library")
