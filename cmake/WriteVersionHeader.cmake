# Run at build time (cmake -P): writes the version header, with the commit when the sources are a git
# checkout. The file is rewritten only when its text changes, so a build without a new commit recompiles
# nothing.
#   -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -DAPP_ID=...
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(commit "")
  else()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()

set(text "${VERSION}")
if(NOT commit STREQUAL "")
  string(APPEND text " (git ${commit})")
endif()

set(header "// Made by cmake/WriteVersionHeader.cmake at build time.
#pragma once

namespace zentrix {
// The project version, with the commit the program was built from when it was built from a checkout.
inline constexpr const char* VersionText = \"${text}\";
// The desktop entry, icon and metadata name.
inline constexpr const char* AppId = \"${APP_ID}\";
} // namespace zentrix
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL header)
  file(WRITE "${OUTPUT}" "${header}")
endif()
