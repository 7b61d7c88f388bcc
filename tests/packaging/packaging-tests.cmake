# Tests of the installed library and the Python module, as outside programs use them. Release
# builds only: sanitizer builds would need their runtimes in every outside program and in Python.
if(NOT SORVAN_SANITIZE STREQUAL "" OR SORVAN_FUZZ OR NOT TARGET sorvan-shared)
  return()
endif()

set(SORVAN_PACKAGE_TEST_DIR ${CMAKE_BINARY_DIR}/package-test)
set(SORVAN_TEST_PREFIX ${SORVAN_PACKAGE_TEST_DIR}/prefix)
set(SORVAN_TEST_VENV ${SORVAN_PACKAGE_TEST_DIR}/venv)
set(SORVAN_PYTEST_ENV PYTHONDONTWRITEBYTECODE=1 SORVAN_PREFIX=${SORVAN_TEST_PREFIX} SORVAN_BIN_DIR=${CMAKE_BINARY_DIR}/bin)

add_test(NAME PackageInstall
  COMMAND bash -c "rm -rf \"$0\" && \"$1\" --install \"$2\" --prefix \"$0\" >/dev/null"
          ${SORVAN_TEST_PREFIX} ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(PackageInstall PROPERTIES FIXTURES_SETUP sorvan_installed LABELS packaging)

add_test(NAME PackageConsumers
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(PackageConsumers PROPERTIES FIXTURES_REQUIRED sorvan_installed LABELS packaging
  ENVIRONMENT "${SORVAN_PYTEST_ENV}" TIMEOUT 600)

# pip installs offline from the checkout into a venv that sees Debian's numpy.
add_test(NAME PythonModuleInstall
  COMMAND bash -c "rm -rf \"$0\" && /usr/bin/python3 -m venv --system-site-packages \"$0\" && PKG_CONFIG_PATH=\"$1/lib/pkgconfig\" \"$0/bin/pip\" install --no-index --no-cache-dir --quiet \"$2\""
          ${SORVAN_TEST_VENV} ${SORVAN_TEST_PREFIX} ${PROJECT_SOURCE_DIR}/bindings/python)
set_tests_properties(PythonModuleInstall PROPERTIES FIXTURES_REQUIRED sorvan_installed
  FIXTURES_SETUP sorvan_python LABELS packaging TIMEOUT 600)

add_test(NAME PythonModule
  COMMAND ${SORVAN_TEST_VENV}/bin/python -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/bindings/python/tests)
set_tests_properties(PythonModule PROPERTIES FIXTURES_REQUIRED sorvan_python LABELS packaging
  ENVIRONMENT "${SORVAN_PYTEST_ENV}" TIMEOUT 600)
