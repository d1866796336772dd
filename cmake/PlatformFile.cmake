# quillfold_platform_file(VAR POSIX_FILE WIN32_FILE): sets VAR to the file of
# the platform being built for. Each folder's platform code is one file per
# platform behind a small interface, and this is where the one is chosen.
function(quillfold_platform_file var posix_file win32_file)
  if(WIN32)
    set(${var} ${win32_file} PARENT_SCOPE)
  else()
    set(${var} ${posix_file} PARENT_SCOPE)
  endif()
endfunction()
