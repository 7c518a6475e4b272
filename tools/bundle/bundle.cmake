# Generates the embedded asset table and adds it to ovx_web. Included from src/web so that the
# generated source belongs to the directory of the library that compiles it.
# The step runs on every build (npm ci may add libraries after configuring); make_bundle.sh and
# ovx_bundle leave the output untouched when nothing changed, so nothing recompiles then.
find_program(OVX_CONVERT NAMES convert-im6.q16 convert PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT OVX_CONVERT)
  find_program(OVX_CONVERT NAMES convert)
endif()
if(NOT OVX_CONVERT)
  message(WARNING "ImageMagick convert not found: the web bundle will have no flag images")
  set(OVX_CONVERT "")
endif()
set(OVX_BUNDLE_CPP ${CMAKE_CURRENT_BINARY_DIR}/assets_bundle.cpp)
add_custom_target(ovx_web_bundle
  COMMAND ${PROJECT_SOURCE_DIR}/tools/bundle/make_bundle.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/bundle $<TARGET_FILE:ovx_bundle> ${OVX_BUNDLE_CPP} "${OVX_CONVERT}"
  BYPRODUCTS ${OVX_BUNDLE_CPP}
  DEPENDS ovx_bundle
  COMMENT "Bundling the web application"
  VERBATIM)
target_sources(ovx_web PRIVATE ${OVX_BUNDLE_CPP})
add_dependencies(ovx_web ovx_web_bundle)
