# The Wine prefix of a test run, from which each Wine test clones its own:
#   cmake -DPREFIX=dir -P wine-prefix.cmake              makes it afresh
#   cmake -DPREFIX=dir -DCHECK=ON -P wine-prefix.cmake   fails if it changed since
# The clones hard-link the template's files (all but the registry), so a Wine
# that wrote into one of them in place would change the template and every
# later clone; the check after the last test catches that.
set(MANIFEST ${PREFIX}.manifest)

# Every entry with its type, size, modification time and inode.
function(describe_prefix out)
  execute_process(COMMAND find . -printf "%P %y %s %T@ %i\\n" COMMAND env LC_ALL=C sort
    WORKING_DIRECTORY ${PREFIX} OUTPUT_VARIABLE listing RESULTS_VARIABLE rcs)
  if(NOT rcs STREQUAL "0;0")
    message(FATAL_ERROR "cannot list ${PREFIX}: ${rcs}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

if(CHECK)
  if(NOT EXISTS ${MANIFEST})
    message(FATAL_ERROR "no manifest of ${PREFIX}")
  endif()
  file(READ ${MANIFEST} before)
  describe_prefix(after)
  if(NOT before STREQUAL after)
    file(WRITE ${MANIFEST}.now "${after}")
    execute_process(COMMAND diff ${MANIFEST} ${MANIFEST}.now OUTPUT_VARIABLE changes)
    message(FATAL_ERROR "the Wine template ${PREFIX} changed during the run:\n${changes}")
  endif()
  return()
endif()

file(REMOVE_RECURSE ${PREFIX})
file(REMOVE ${MANIFEST} ${MANIFEST}.now)
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
set(ENV{LC_ALL} C.UTF-8)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
execute_process(COMMAND wineboot -i RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND wineserver -w)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wineboot failed: ${rc}")
endif()
describe_prefix(listing)
file(WRITE ${MANIFEST} "${listing}")
