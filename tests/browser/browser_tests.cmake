# The web application in headless Chromium against the real receiver (needs node, the web
# libraries from npm ci in web/, and Chromium; skipped when any is missing).
find_program(OVX_NODE NAMES node nodejs)
if(OVX_NODE)
  add_test(NAME web_browser_ui
           COMMAND ${OVX_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/web_ui_test.js $<TARGET_FILE:ovedrix>
                   ${PROJECT_BINARY_DIR}/browser-screenshots)
  set_tests_properties(web_browser_ui PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
endif()
