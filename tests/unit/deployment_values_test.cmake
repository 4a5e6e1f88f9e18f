# cmake -DGENERATOR=<GenerateDeployment.cmake> -DPRODUCTION=<config/production.json> -DWORK=<dir> -P this file
#
# The deployment generator refuses malformed keys: each case writes a deployment file, runs the generator
# and checks that it succeeds, or fails naming what is wrong.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(good_pin "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")
set(good_key "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")

# name | pins (JSON array) | signer key | expected: "ok" or a part of the error message
set(cases
  "valid|[\"${good_pin}\"]|${good_key}|ok"
  "two valid pins|[\"${good_pin}\", \"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"]|${good_key}|ok"
  "placeholder pin|[\"sha256/REPLACE-WITH-THE-RELEASE-CHAIN-KEY-HASH-BASE64==\"]|${good_key}|is not \"sha256/\" followed"
  "pin without prefix|[\"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\"]|${good_key}|is not \"sha256/\" followed"
  "pin one character short|[\"sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF=\"]|${good_key}|is not \"sha256/\" followed"
  "hex instead of Base64|[\"sha256/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"]|${good_key}|is not \"sha256/\" followed"
  "no pin|[]|${good_key}|no pinned key hash"
  "key too short|[\"${good_pin}\"]|d75a980182b10ab7|is not 64 hexadecimal digits"
  "key not hex|[\"${good_pin}\"]|z75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a|is not 64 hexadecimal digits")

set(failures "")
set(index 0)
# Runs the generator on a deployment file with `members` (the JSON members after the fixed ones) and checks
# that it succeeds, the generated source then holding `expected` after "ok:" when given, or fails naming it.
function(check_case name members expected)
  set(config ${WORK}/case${index}.json)
  file(WRITE ${config} "{\"api_base_url\": \"https://api.example\", \"game_server_address\": \"api.example:22003\",
    \"installer_signer\": \"Microsoft Corporation\", \"page_is_prod\": false, ${members}}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${config} -DBUILD_DIR=${WORK} -DOUT_CPP=${WORK}/case${index}.cpp
                          -DOUT_JS=${WORK}/case${index}.js -P ${GENERATOR}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expected MATCHES "^ok(:(.*))?$")
    set(holds "${CMAKE_MATCH_2}")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/case${index}.cpp)
      list(APPEND failures "${name}: expected success, got: ${err}")
    elseif(holds)
      file(READ ${WORK}/case${index}.cpp generated)
      string(FIND "${generated}" "${holds}" at)
      if(at EQUAL -1)
        list(APPEND failures "${name}: expected '${holds}' in the generated values")
      endif()
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: expected a failure naming '${expected}', the generator succeeded")
  else()
    string(REGEX REPLACE "[ \n]+" " " err "${err}")  # CMake wraps long messages
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      list(APPEND failures "${name}: expected '${expected}' in: ${err}")
    endif()
  endif()
  math(EXPR next "${index} + 1")
  set(index ${next} PARENT_SCOPE)
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 pins)
  list(GET fields 2 key)
  list(GET fields 3 expected)
  check_case("${name}" "\"pinned_key_hashes\": ${pins}, \"signer_public_key\": \"${key}\"" "${expected}")
endforeach()

# The built-in content hosts: name | members | expected
set(valid "\"pinned_key_hashes\": [\"${good_pin}\"], \"signer_public_key\": \"${good_key}\"")
set(host_cases
  "no content hosts|${valid}|ok:.contentHostsAllowHttp = false"
  "https host|${valid}, \"content_hosts\": [{\"url\": \"https://cdn.example/v\", \"priority\": 5, \"region\": \"ru\"}]|ok:{R\"varnok(https://cdn.example/v)varnok\", 5, R\"varnok(ru)varnok\"}"
  "http host where allowed|${valid}, \"content_hosts_allow_http\": true, \"content_hosts\": [{\"url\": \"http://cache.lan:8080\"}]|ok:{R\"varnok(http://cache.lan:8080)varnok\", 0, R\"varnok()varnok\"}"
  "http host not allowed|${valid}, \"content_hosts\": [{\"url\": \"http://cache.lan\"}]|is not an absolute https address"
  "host with a query|${valid}, \"content_hosts\": [{\"url\": \"https://cdn.example/?a=1\"}]|is not an absolute https address"
  "priority not a number|${valid}, \"content_hosts\": [{\"url\": \"https://cdn.example\", \"priority\": \"high\"}]|is not a whole number")
foreach(case IN LISTS host_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 members)
  list(GET fields 2 expected)
  check_case("${name}" "${members}" "${expected}")
endforeach()

# The shipped file holds placeholders until the release team fills it in; a build from it must fail.
execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${PRODUCTION} -DBUILD_DIR=${WORK} -DOUT_CPP=${WORK}/production.cpp
                        -DOUT_JS=${WORK}/production.js -P ${GENERATOR}
                RESULT_VARIABLE rc ERROR_QUIET OUTPUT_QUIET)
if(rc EQUAL 0)
  list(APPEND failures "production.json with its placeholders was accepted")
endif()

if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
