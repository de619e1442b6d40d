# Modes of the staged program folder (build/bin). The rule engine refuses a
# library, key or folder that users other than the service's may change, and
# the install copies the staged modes, so they are set explicitly instead of
# being left to the umask of whoever builds: 0755 for programs, libraries and
# folders, 0644 for data. Files the build's own tools write (content, keys,
# signatures, PyLib3.11.zip) already get 0644 from those tools.
set(VEXA_STAGED_FOLDER_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(VEXA_STAGED_DATA_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Every program and library the build links gets 0755 as part of its link
# step, wherever it lands (test plug-ins are copied into test folders with
# their modes). Needs the rule variables that project() defines.
foreach(_lang C CXX)
  foreach(_rule CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE LINK_EXECUTABLE)
    if(DEFINED CMAKE_${_lang}_${_rule})
      list(APPEND CMAKE_${_lang}_${_rule} "chmod 0755 <TARGET>")
    endif()
  endforeach()
endforeach()

# Gives each path that exists the permissions the list variable named
# `permissions` holds. Folders are staged now with 0755, so later steps find
# them so; data files staged while configuring get 0644 (configure_file keeps
# the mode of the source, which a checkout's umask decides).
function(vexa_stage_modes permissions)
  foreach(_path IN LISTS ARGN)
    if(EXISTS ${_path})
      file(CHMOD ${_path} PERMISSIONS ${${permissions}})
    endif()
  endforeach()
endfunction()

# Moves the debug information and the full symbol table of a linked library
# into <file>.debug beside it and leaves a debug link in its place, the way
# distributions ship debug information (the dynamic symbols stay): for
# libraries whose bytes are read and hashed whole at every load (a signature
# check), where those sections would be most of the bytes. gdb and perf find
# the debug file beside the library by that link. The debug file is data
# (0644); it ships in the developer tools, not in the product.
function(vexa_split_debug_info target)
  if(NOT CMAKE_OBJCOPY)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND chmod 0644 $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    COMMAND chmod 0755 $<TARGET_FILE:${target}>
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES $<TARGET_FILE:${target}>.debug)
endfunction()
