# The install test's set-up, as a user would do it: installs this build into
# a prefix and uninstalls it, installs it into a staging prefix (and once
# more under DESTDIR), then builds the SDK example, a project outside this
# tree, and the guide's examples as they are installed, against the staged
# SDK alone.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSTAGE=... -DEXAMPLE_SOURCE=... -P stage.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${STAGE}")
# An install under DESTDIR and its uninstall, as make install and make
# uninstall do them, beside a file of the user's own in a directory the
# install shares.
file(WRITE "${STAGE}/uninstalled/usr/share/doc/users-own.txt" "not ours\n")
run(${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}/uninstalled" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr --strip)
run(${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}/uninstalled" bash "${SOURCE_DIR}/tools/uninstall.sh"
    --record "${BUILD_DIR}/install_manifest.txt" "${STAGE}/installed-files.txt")
run(bash "${SOURCE_DIR}/tools/uninstall.sh" "${STAGE}/installed-files.txt")
# Installed as `make install` does: stripped.
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${STAGE}/prefix" --strip)
run(${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}/destdir" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr --strip)
run(${CMAKE_COMMAND} -S "${EXAMPLE_SOURCE}" -B "${STAGE}/example" -G Ninja
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=${STAGE}/prefix")
run(${CMAKE_COMMAND} --build "${STAGE}/example")
# The guide's examples, copied from where the SDK installed them, as an
# author would copy them.
file(COPY "${STAGE}/prefix/share/doc/malkoridan-tutorial-dev/examples/" DESTINATION "${STAGE}/guide-examples")
run(${CMAKE_COMMAND} -S "${STAGE}/guide-examples" -B "${STAGE}/guide-examples/build" -G Ninja
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=${STAGE}/prefix")
run(${CMAKE_COMMAND} --build "${STAGE}/guide-examples/build")
