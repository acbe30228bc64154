# Embeds the self-update script in the agent as a C++ source: the template read as it stands, with the update
# public key (CORVANE_UPDATE_PUBLIC_KEY) put in place. The update server address is filled in at run time.
set(CORVANE_SELF_UPDATE_TEMPLATE ${PROJECT_SOURCE_DIR}/src/parts/cc/self_update.sh.in)
set(CORVANE_SELF_UPDATE_KEY_PLACEHOLDER "@CORVANE_UPDATE_PUBLIC_KEY@")
# The raw string literal that holds the script ends at this delimiter.
set(CORVANE_SELF_UPDATE_DELIMITER "corvane_script")

file(READ ${CORVANE_UPDATE_PUBLIC_KEY} update_public_key)
string(STRIP "${update_public_key}" update_public_key)
# An Ed25519 key in SubjectPublicKeyInfo form always begins with the same twelve bytes: MCowBQYDK2VwAyEA.
if(NOT update_public_key MATCHES "^-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA[A-Za-z0-9+/]+=\n-----END PUBLIC KEY-----$")
  message(FATAL_ERROR "CORVANE_UPDATE_PUBLIC_KEY (${CORVANE_UPDATE_PUBLIC_KEY}) is not a PEM Ed25519 public key")
endif()

file(READ ${CORVANE_SELF_UPDATE_TEMPLATE} self_update_script)
string(FIND "${self_update_script}" "${CORVANE_SELF_UPDATE_KEY_PLACEHOLDER}" key_at)
if(key_at EQUAL -1)
  message(FATAL_ERROR "${CORVANE_SELF_UPDATE_TEMPLATE} has no ${CORVANE_SELF_UPDATE_KEY_PLACEHOLDER}")
endif()
string(FIND "${self_update_script}" ")${CORVANE_SELF_UPDATE_DELIMITER}\"" delimiter_at)
if(NOT delimiter_at EQUAL -1)
  message(FATAL_ERROR "${CORVANE_SELF_UPDATE_TEMPLATE} holds the delimiter of the literal that embeds it")
endif()
string(REPLACE "${CORVANE_SELF_UPDATE_KEY_PLACEHOLDER}" "${update_public_key}" SELF_UPDATE_SCRIPT "${self_update_script}")

configure_file(${PROJECT_SOURCE_DIR}/cmake/self_update_script.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/self_update_script.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANE_SELF_UPDATE_TEMPLATE} ${CORVANE_UPDATE_PUBLIC_KEY})
target_sources(corvane PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/self_update_script.cpp)
