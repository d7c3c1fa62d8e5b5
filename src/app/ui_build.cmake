# Runs the front end's build and turns its output into the asset table.
#   cmake -DUI_DIR=... -DOUT_DIR=... -DEMBED=... -DOUTPUT=... [-DICON=...] -P ui_build.cmake
# The page is never faked: without a buildable front end the build stops here.
if(NOT EXISTS "${UI_DIR}/package.json")
  message(FATAL_ERROR "The page cannot be embedded: ${UI_DIR}/package.json is missing. "
                      "The front end in ui/ must exist before the application can be built.")
endif()
if(NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "The page cannot be built: ${UI_DIR}/node_modules is missing. "
                      "Run scripts/bootstrap.sh (it runs npm ci in ui/).")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "The page cannot be built: npm is not installed (run scripts/bootstrap.sh).")
endif()
# Each build folder builds its own copy so that parallel builds never share an
# output folder.
execute_process(
  COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The page's build (npm run build in ${UI_DIR}) failed; see above.")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "The page's build wrote no index.html into ${OUT_DIR}.")
endif()
set(icon_args)
if(ICON AND EXISTS "${ICON}")
  set(icon_args --icon "${ICON}")
endif()
execute_process(
  COMMAND "${EMBED}" "${OUT_DIR}" "${OUTPUT}" vx::app::embedded_assets
          --include app/embedded_assets.h ${icon_args}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Embedding the page's files failed.")
endif()
