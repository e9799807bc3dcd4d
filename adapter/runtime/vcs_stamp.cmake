# Writes the adapter's VCS stamp header (the commit the build is made from, "-dirty" when the
# tree has changes, "unknown" outside a checkout); runs on every build, and leaves the header
# untouched when nothing changed so that nothing rebuilds for nothing.
execute_process(COMMAND git -C ${SOURCE_DIR} describe --always --dirty --abbrev=10
                OUTPUT_VARIABLE vcs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT vcs)
  set(vcs "unknown")
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "#pragma once\n#define ZRM_VCS_ID \"${vcs}\"\n" @ONLY)
