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

# The staged folders, made now with 0755 so that later steps find them so.
function(vexa_stage_folders)
  foreach(_folder IN LISTS ARGN)
    file(MAKE_DIRECTORY ${_folder})
    file(CHMOD ${_folder} PERMISSIONS ${VEXA_STAGED_FOLDER_PERMISSIONS})
  endforeach()
endfunction()

# Data files staged while configuring (configure_file keeps the mode of the
# source, which a checkout's umask decides).
function(vexa_stage_data_files)
  foreach(_file IN LISTS ARGN)
    if(EXISTS ${_file})
      file(CHMOD ${_file} PERMISSIONS ${VEXA_STAGED_DATA_PERMISSIONS})
    endif()
  endforeach()
endfunction()
