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
