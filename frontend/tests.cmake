# Registers the front end's tests with CTest. Include it from the top-level CMakeLists.txt
# after enable_testing():   include(frontend/tests.cmake)
# Both need `npm ci` to have run in frontend/ (scripts/install-deps.sh does it).
find_program(ZOVA_NPM_EXECUTABLE npm)
if(ZOVA_NPM_EXECUTABLE)
  add_test(NAME frontend_unit
           COMMAND ${ZOVA_NPM_EXECUTABLE} test
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  # Builds frontend/dist when it is stale, then drives headless Chromium against it and the
  # fake API on 127.0.0.1:3000 (a free port instead when 3000 is taken). Skips without chromium.
  add_test(NAME frontend_chromium
           COMMAND ${ZOVA_NPM_EXECUTABLE} run test:e2e
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(frontend_unit PROPERTIES TIMEOUT 300)
  set_tests_properties(frontend_chromium PROPERTIES TIMEOUT 600 RESOURCE_LOCK zova_fake_api_port)
else()
  message(WARNING "npm not found: the front-end tests are not registered")
endif()
