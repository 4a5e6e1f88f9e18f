# Deployment values: one JSON file per deployment under config/. Both the back end (a generated source file
# in the library varnok_deployment) and the page (a generated src/js/config.js in <build>/page) are made from it,
# so the page and the back end always name the same service.
set(VARNOK_DEPLOYMENT_JSON ${PROJECT_SOURCE_DIR}/config/${VARNOK_DEPLOYMENT}.json)
if(NOT EXISTS ${VARNOK_DEPLOYMENT_JSON})
  message(FATAL_ERROR "No deployment file ${VARNOK_DEPLOYMENT_JSON}")
endif()
set(VARNOK_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
include(${CMAKE_CURRENT_LIST_DIR}/GeneratedSources.cmake)
