# An Ed25519 key pair for the self-update tests, made once per build tree. A test build embeds its public half
# by pointing CORVANE_UPDATE_PUBLIC_KEY at CORVANE_TEST_UPDATE_KEY_DIR/public.pem; the tests sign with the other.
set(CORVANE_TEST_UPDATE_KEY_DIR ${PROJECT_BINARY_DIR}/update-test-key)
if(NOT EXISTS ${CORVANE_TEST_UPDATE_KEY_DIR}/public.pem)
  find_program(CORVANE_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${CORVANE_TEST_UPDATE_KEY_DIR})
  execute_process(COMMAND ${CORVANE_OPENSSL} genpkey -algorithm ed25519 -out ${CORVANE_TEST_UPDATE_KEY_DIR}/private.pem
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CORVANE_OPENSSL} pkey -in ${CORVANE_TEST_UPDATE_KEY_DIR}/private.pem -pubout
                          -out ${CORVANE_TEST_UPDATE_KEY_DIR}/public.pem
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
