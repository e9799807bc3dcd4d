# Writes the version stamp header; runs on every build so that BuildTime and VcsId are those
# of the build. configure_file leaves the header untouched when nothing changed. BuildTime
# honours SOURCE_DATE_EPOCH (string(TIMESTAMP) reads it), so builds can be reproduced.
string(TIMESTAMP AGENT_BUILD_TIME "%Y%m%d.%H:%M:%S" UTC)
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --abbrev-ref HEAD
                OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT branch)
  set(branch "unknown")
endif()
if(NOT commit)
  set(commit "unknown")
endif()
set(AGENT_VCS_ID "${branch}-${commit}")
configure_file(${SOURCE_DIR}/agent/version/version_stamp.hpp.in ${OUTPUT} @ONLY)
