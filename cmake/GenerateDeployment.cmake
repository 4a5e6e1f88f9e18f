# cmake -DCONFIG=<json> -DBUILD_DIR=<dir> -DOUT_CPP=<file> -DOUT_JS=<file> -P GenerateDeployment.cmake
file(READ ${CONFIG} config)

function(config_text key out)
  string(JSON value ERROR_VARIABLE err GET "${config}" ${key})
  if(err)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A value may be given inline ("key") or as a file relative to the build folder ("key_file").
function(config_text_or_file key out)
  config_text(${key}_file file)
  if(file)
    if(NOT EXISTS ${BUILD_DIR}/${file})
      message(FATAL_ERROR "Deployment value ${key}: ${BUILD_DIR}/${file} is missing (is the local service's data generated?)")
    endif()
    file(READ ${BUILD_DIR}/${file} value)
    string(STRIP "${value}" value)
  else()
    config_text(${key} value)
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

config_text(api_base_url api_base_url)
config_text(game_server_address game_server_address)
config_text(page_api_base_url page_api_base_url)
config_text(page_is_prod page_is_prod)
foreach(link site_url donate_url support_email discord_url vk_url telegram_url)
  config_text(page_${link} page_${link})
endforeach()
config_text_or_file(signer_public_key signer_public_key)
config_text_or_file(extra_root_cert extra_root_cert)
config_text_or_file(launcher_signer_public_key launcher_signer_public_key)
config_text(installer_signer installer_signer)
config_text(release_signed release_signed)

set(pins "")
config_text(pinned_key_hashes_file pins_file)
if(pins_file)
  config_text_or_file(pinned_key_hashes pins_text)
  string(REPLACE "\n" ";" pin_list "${pins_text}")
else()
  string(JSON count LENGTH "${config}" pinned_key_hashes)
  set(pin_list "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON pin GET "${config}" pinned_key_hashes ${i})
      list(APPEND pin_list "${pin}")
    endforeach()
  endif()
endif()
# A build with malformed keys would ship a launcher that trusts nothing or, worse, a placeholder: the values
# are checked here, so such a build fails instead of a release.
set(pin_count 0)
foreach(pin IN LISTS pin_list)
  string(STRIP "${pin}" pin)
  if(pin)
    string(LENGTH "${pin}" pin_length)
    if(NOT pin MATCHES "^sha256/[A-Za-z0-9+/]+=$" OR NOT pin_length EQUAL 51)
      message(FATAL_ERROR "${CONFIG}: pinned key hash \"${pin}\" is not \"sha256/\" followed by the 44 Base64 "
                          "characters of a SHA-256 digest")
    endif()
    string(APPEND pins "      R\"varnok(${pin})varnok\",\n")
    math(EXPR pin_count "${pin_count} + 1")
  endif()
endforeach()
if(pin_count EQUAL 0)
  message(FATAL_ERROR "${CONFIG}: no pinned key hash; the launcher refuses to talk to an unpinned service")
endif()
string(LENGTH "${signer_public_key}" signer_length)
if(NOT signer_public_key MATCHES "^[0-9a-fA-F]+$" OR NOT signer_length EQUAL 64)
  message(FATAL_ERROR "${CONFIG}: signer public key \"${signer_public_key}\" is not 64 hexadecimal digits")
endif()

string(LENGTH "${launcher_signer_public_key}" launcher_signer_length)
if(launcher_signer_public_key AND (NOT launcher_signer_public_key MATCHES "^[0-9a-fA-F]+$" OR
                                   NOT launcher_signer_length EQUAL 64))
  message(FATAL_ERROR "${CONFIG}: launcher signer public key \"${launcher_signer_public_key}\" is not 64 hexadecimal digits")
endif()
if(NOT installer_signer)
  message(FATAL_ERROR "${CONFIG}: no installer_signer; the component installers would run unchecked or never")
endif()

# The built-in content hosts: {"url", "priority", "region"?} each, an absolute https address (or http where
# the deployment allows it).
config_text(content_hosts_allow_http content_hosts_allow_http)
if(content_hosts_allow_http STREQUAL "ON" OR content_hosts_allow_http STREQUAL "true")
  set(content_hosts_allow_http true)
  set(host_schemes "https?")
else()
  set(content_hosts_allow_http false)
  set(host_schemes "https")
endif()
set(content_hosts "")
string(JSON host_count ERROR_VARIABLE err LENGTH "${config}" content_hosts)
if(err)
  set(host_count 0)
endif()
if(host_count GREATER 0)
  math(EXPR last_host "${host_count} - 1")
  foreach(i RANGE ${last_host})
    string(JSON host_url GET "${config}" content_hosts ${i} url)
    string(JSON host_priority ERROR_VARIABLE err GET "${config}" content_hosts ${i} priority)
    if(err)
      set(host_priority 0)
    endif()
    string(JSON host_region ERROR_VARIABLE err GET "${config}" content_hosts ${i} region)
    if(err)
      set(host_region "")
    endif()
    if(NOT host_url MATCHES "^${host_schemes}://[^/?#]+[^?#]*$")
      message(FATAL_ERROR "${CONFIG}: content host \"${host_url}\" is not an absolute ${host_schemes} address")
    endif()
    if(NOT host_priority MATCHES "^-?[0-9]+$")
      message(FATAL_ERROR "${CONFIG}: content host \"${host_url}\": priority \"${host_priority}\" is not a whole number")
    endif()
    string(APPEND content_hosts
           "      {R\"varnok(${host_url})varnok\", ${host_priority}, R\"varnok(${host_region})varnok\"},\n")
  endforeach()
endif()

if(release_signed STREQUAL "ON" OR release_signed STREQUAL "true")
  set(release_signed true)
else()
  set(release_signed false)
endif()

if(page_is_prod STREQUAL "ON" OR page_is_prod STREQUAL "true")
  set(is_prod true)
  # The shipped page talks to the service the back end talks to.
  if(NOT page_api_base_url STREQUAL api_base_url)
    message(FATAL_ERROR "page_api_base_url (${page_api_base_url}) names another service than api_base_url (${api_base_url})")
  endif()
else()
  set(is_prod false)
endif()

file(WRITE ${OUT_CPP}.tmp "// Generated from ${CONFIG}; do not edit.
#include \"config/deployment.h\"

namespace varnok {

// Never destroyed: operations still running on their threads while the process exits read these.
const Deployment& deployment() {
  static const Deployment& values = *new Deployment{
    .apiBaseURL = R\"varnok(${api_base_url})varnok\",
    .gameServerAddress = R\"varnok(${game_server_address})varnok\",
    .pinnedKeyHashes = {
${pins}    },
    .signerPublicKeyHex = R\"varnok(${signer_public_key})varnok\",
    .launcherSignerPublicKeyHex = R\"varnok(${launcher_signer_public_key})varnok\",
    .installerSigner = R\"varnok(${installer_signer})varnok\",
    .releaseSigned = ${release_signed},
    .extraRootCertPem = R\"varnok(${extra_root_cert})varnok\",
    .contentHosts = {
${content_hosts}    },
    .contentHostsAllowHttp = ${content_hosts_allow_http},
  };
  return values;
}

}  // namespace varnok
")
file(COPY_FILE ${OUT_CPP}.tmp ${OUT_CPP} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_CPP}.tmp)

file(WRITE ${OUT_JS}.tmp "// Generated from the build's deployment file; do not edit.
const IS_PROD = ${is_prod};
const API_BASE_URL = IS_PROD ? \"${page_api_base_url}\" : \"http://127.0.0.1:8080\";
// The project's web pages, opened in the system browser.
const SITE_URL = \"${page_site_url}\";
const DONATE_URL = \"${page_donate_url}\";
const SUPPORT_EMAIL = \"${page_support_email}\";
const SOCIAL_LINKS = {
    discord: \"${page_discord_url}\",
    vk: \"${page_vk_url}\",
    telegram: \"${page_telegram_url}\",
};
")
file(COPY_FILE ${OUT_JS}.tmp ${OUT_JS} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_JS}.tmp)
