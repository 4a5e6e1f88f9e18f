# The build steps that make sources both builds (Linux and Windows) compile from the repository's files:
# the deployment values, the page tree as served and the page tree compiled into the executable.
set(VARNOK_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# varnok_generate_deployment(JSON BUILD_DIR OUT_CPP OUT_JS): the build step that turns a deployment file into
# the back end's generated source and the page's config.js. Values a deployment names by file (the
# development one: the local service's chain and signer, made by the Linux build in BUILD_DIR) are inputs
# too, so new keys mean new deployment values.
function(varnok_generate_deployment json build_dir out_cpp out_js)
  get_filename_component(name ${json} NAME_WE)
  file(READ ${json} text)
  set(inputs "")
  foreach(key pinned_key_hashes_file extra_root_cert_file signer_public_key_file)
    string(JSON input ERROR_VARIABLE missing GET "${text}" ${key})
    if(NOT missing)
      if(NOT build_dir)
        message(FATAL_ERROR "config/${name}.json names files of a Linux build: set VARNOK_HOST_BUILD_DIR")
      endif()
      list(APPEND inputs ${build_dir}/${input})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_js}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${json} -DBUILD_DIR=${build_dir} -DOUT_CPP=${out_cpp} -DOUT_JS=${out_js}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/GenerateDeployment.cmake
    DEPENDS ${json} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/GenerateDeployment.cmake ${inputs}
    COMMENT "Generating deployment values from config/${name}.json")
endfunction()

# varnok_assemble_page(PAGE_DIR CONFIG_JS): the page tree as the executable serves it, frontend/dist with the
# deployment's config.js, in PAGE_DIR; PAGE_DIR/.stamp stands for it.
function(varnok_assemble_page page_dir config_js)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${VARNOK_SOURCE_ROOT}/frontend/dist/*)
  add_custom_command(
    OUTPUT ${page_dir}/.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${page_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${VARNOK_SOURCE_ROOT}/frontend/dist ${page_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${config_js} ${page_dir}/src/js/config.js
    COMMAND ${CMAKE_COMMAND} -E touch ${page_dir}/.stamp
    DEPENDS ${sources} ${config_js}
    COMMENT "Assembling the page tree")
endfunction()

# varnok_embed_page(PAGE_DIR OUT_ASM OUT_CPP): the assembled page tree as sources of the executable (see
# EmbedPage.cmake). The assembler must run without ccache: ccache can't see the included files and would
# hand back a stale page.
function(varnok_embed_page page_dir out_asm out_cpp)
  add_custom_command(
    OUTPUT ${out_asm} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DOUT_ASM=${out_asm} -DOUT_CPP=${out_cpp}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedPage.cmake
    DEPENDS ${page_dir}/.stamp ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedPage.cmake
    COMMENT "Embedding the page tree")
endfunction()
